/*
 * Checks the shutdown flag before handing a send to the transport's own DoSend or DoSendWatched,
 * and runs DoShutdown through a once flag. The locked base then takes its mutex around the
 * matching Locked method.
 */
#include "messaging/transport/transport.h"

#include <stdexcept>
#include <utility>

namespace qel::messaging {

void CTransport::Send(SentMessage message)
{
    if (shutDown.load(std::memory_order_acquire)) {
        throw std::runtime_error(Describe() + " is shut down");
    }
    DoSend(std::move(message));
}

void CTransport::Send(SentMessage message, std::uint64_t tag, CDeliveryWatcher& watcher)
{
    if (shutDown.load(std::memory_order_acquire)) {
        throw std::runtime_error(Describe() + " is shut down");
    }
    DoSendWatched(std::move(message), tag, watcher);
}

void CTransport::DoSendWatched(SentMessage message, std::uint64_t tag, CDeliveryWatcher& watcher)
{
    DoSend(std::move(message));
    // Reached only if DoSend did not throw; a locked transport has released its mutex by now, so
    // the watcher runs outside it.
    watcher.Delivered(tag);
}

bool CTransport::Flush(std::chrono::milliseconds timeout) { return DoFlush(timeout); }

bool CTransport::Shutdown(std::chrono::milliseconds timeout)
{
    // Refused from now on, before the transport lets go of anything.
    shutDown.store(true, std::memory_order_release);
    // Callers that arrive together wait here for the first one's result. If DoShutdown throws, the
    // next call runs it again, while sends stay refused.
    std::call_once(shutdownOnce, [&] { shutdownResult = DoShutdown(timeout); });
    return shutdownResult;
}

void CLockedTransport::DoSend(SentMessage message)
{
    const std::lock_guard<std::mutex> lock(mutex);
    SendLocked(std::move(message));
}

bool CLockedTransport::DoFlush(std::chrono::milliseconds timeout)
{
    const std::lock_guard<std::mutex> lock(mutex);
    return FlushLocked(timeout);
}

bool CLockedTransport::DoShutdown(std::chrono::milliseconds timeout)
{
    const std::lock_guard<std::mutex> lock(mutex);
    return ShutdownLocked(timeout);
}

} // namespace qel::messaging
