/*
 * Runs sending, flushing and shutting down under one mutex, so each waits for the one in progress;
 * that wait is not taken off `timeout`.
 */
#include "messaging/transport.h"

#include <utility>

namespace qel::messaging {

void CLockedTransport::Send(SentMessage message)
{
    const std::lock_guard<std::mutex> lock(mutex);
    SendLocked(std::move(message));
}

bool CLockedTransport::Flush(std::chrono::milliseconds timeout)
{
    const std::lock_guard<std::mutex> lock(mutex);
    return FlushLocked(timeout);
}

bool CLockedTransport::Shutdown(std::chrono::milliseconds timeout)
{
    const std::lock_guard<std::mutex> lock(mutex);
    return ShutdownLocked(timeout);
}

} // namespace qel::messaging
