// How a delivery core ends: its shutdown, which flushes for a bounded time
// and spools what is unconfirmed, and the end of the process, which shuts down
// every live core; and the list of live cores around a fork.
#include "messaging/core/deliverycore.h"
#include "messaging/transport/forkorder.h"

#include "messaging/transport/deliveryevents.h"
#include "messaging/transport/messagingstats.h"
#include "textconversion.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace qel::messaging {

namespace {

// How long a shutdown whose flush used its whole bound still lets the client
// close politely (a round trip to the broker) before it cuts the connection.
constexpr std::chrono::milliseconds politeCloseGrace{20};

// The transports that shared pointers own, for the exit handler.
struct CLiveCores {
    std::mutex mutex;
    std::vector<std::weak_ptr<CDeliveryCore>> owners;
    bool exitHandlerRegistered = false;
    pid_t process = 0; // the one whose threads the transports run on
};

// Never destroyed: transports may be shut down while the process exits.
CLiveCores& Live()
{
    static CLiveCores* live = new CLiveCores;
    return *live;
}

// Spools what every live transport still holds, after its bounded flush.
void SpoolAtExit()
{
    std::vector<std::shared_ptr<CDeliveryCore>> transports;
    {
        CLiveCores& live = Live();
        const std::lock_guard<std::mutex> lock(live.mutex);
        if (getpid() != live.process) {
            return; // a forked child that calls exit(): the threads are not here
        }
        for (const auto& owner : live.owners) {
            if (std::shared_ptr<CDeliveryCore> transport = owner.lock()) {
                transports.push_back(std::move(transport));
            }
        }
    }
    for (const std::shared_ptr<CDeliveryCore>& transport : transports) {
        transport->Shutdown(transport->ExitFlushBound());
    }
}

void RegisterExitHandler()
{
    CLiveCores& live = Live();
    const std::lock_guard<std::mutex> lock(live.mutex);
    if (!live.exitHandlerRegistered) {
        live.process = getpid();
        live.exitHandlerRegistered = std::atexit(SpoolAtExit) == 0;
    }
}

} // namespace

// The list of transports the end of the process spools, around a fork: a
// child's starts empty.
static CForkHooks DeliveryCoresForkHooks()
{
    return {[] { Live().mutex.lock(); }, [] { Live().mutex.unlock(); },
            [] {
                CLiveCores& live = Live();
                // The parent's transports are not this process's: the exit
                // spool leaves them be.
                live.owners.clear();
                live.process = getpid();
                live.mutex.unlock();
            }};
}
const platform::CForkHooksRegistration deliveryCoresForkHooksRegistered{forkOrderDeliveryCores, DeliveryCoresForkHooks()};

CDeliveryCore::CDeliveryCore(CDeliverySettings settings, const CMakeClient& makeClient)
    : settings(std::move(settings)), window(this->settings.startWindow)
{
    publishing.reserve(handOverBatch);
    if (!this->settings.spoolFolder.empty()) {
        spool.emplace(this->settings.spoolFolder, this->settings.spoolLimits);
    }
    client = makeClient(*this);
    connection.emplace(*client, *this, this->settings.tls);
    // After the client, whose library may set up TLS with exit handlers of
    // its own: ours then runs first, while TLS still works.
    RegisterExitHandler();
}

std::shared_ptr<CDeliveryCore> CDeliveryCore::Make(CDeliverySettings settings, const CMakeClient& makeClient)
{
    auto transport = std::make_shared<CDeliveryCore>(std::move(settings), makeClient);
    CLiveCores& live = Live();
    const std::lock_guard<std::mutex> lock(live.mutex);
    // Room from those gone, so that a process that replaces its transport
    // often does not grow the list.
    live.owners.erase(std::remove_if(live.owners.begin(), live.owners.end(),
                                     [](const std::weak_ptr<CDeliveryCore>& owner) { return owner.expired(); }),
                      live.owners.end());
    live.owners.push_back(transport);
    return transport;
}

CDeliveryCore::~CDeliveryCore() { Shutdown(std::chrono::milliseconds(0)); }

bool CDeliveryCore::DoShutdown(std::chrono::milliseconds timeout)
{
    // The base runs this once, whoever calls Shutdown and however often.
    // The whole shutdown keeps to `timeout`: the flush ends at the deadline,
    // or at once when no broker can be reached now (nothing would be
    // delivered before it), and the client closes by the deadline too, with
    // a little more for a polite close when the flush took it all.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool delivered = false;
    {
        std::unique_lock<std::mutex> lock(mutex);
        delivered = idle.wait_until(lock, deadline, [this] {
            return finished.load() == accepted.load() || (unreachable && !connected);
        }) && finished.load() == accepted.load();
    }

    std::vector<CWire> left;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        {
            const std::lock_guard<std::mutex> queue(incomingMutex);
            closed = true;
            for (CWire& wire : incoming) {
                waiting.push_back(std::move(wire));
            }
            incoming.clear();
        }
        // Those given to the client first: they are the older ones.
        for (auto& entry : handed) {
            left.push_back(std::move(entry.second));
        }
        for (CWire& wire : waiting) {
            left.push_back(std::move(wire));
        }
        handed.clear();
        waiting.clear();
        returnedKeys.clear();
        Finish(left.size());
    }
    workChanged.notify_all();
    idle.notify_all();

    // Whatever the broker has not confirmed goes to the spool; should the
    // confirmation still come, the message is merely there twice.
    CStatsCounters& stats = StatsCounters();
    bool allStored = true;
    std::uint64_t storedCount = 0;
    std::uint64_t lostCount = 0;
    std::string cause = spool ? std::string() : "there is no spool to keep them in (spool= is empty)";
    for (const CWire& wire : left) {
        if (wire->watch) {
            // Its sender is told nothing and still has it (the relay gives
            // it back to its spool): a copy here would be a duplicate.
            --stats.pending;
            allStored = false;
            continue;
        }
        bool stored = false;
        if (spool) {
            try {
                // The contents back to the text that was sent: the
                // conversion loses nothing (a lone surrogate would be U+FFFD
                // in the spool all the same).
                SentMessage message;
                message.destination = wire->Route().SentDestination();
                message.replyAddress = wire->Route().SentReply();
                char idText[messageIdMaxLength + 1];
                message.messageId = std::string(wire->Id(idText)); // a repeat of it carries the same
                platform::Utf8ToUtf16(wire->Payload(), message.contents);
                spool->Store(message);
                stored = true;
            } catch (const std::exception& failure) {
                cause = failure.what();
            }
        }
        ++(stored ? stats.spooled : stats.failed);
        ++(stored ? storedCount : lostCount);
        --stats.pending;
        allStored = allStored && stored;
    }
    if (storedCount > 0) {
        ReportDeliveryEvent(DeliveryEventKind::spooledAtExit,
                            std::to_string(storedCount) + " messages not yet delivered to " + settings.masked +
                                " were stored in the spool " + spool->Folder() + " for vxmetrics-relay",
                            storedCount);
    }
    if (lostCount > 0) {
        std::string text = std::to_string(lostCount) + " messages not yet delivered to " + settings.masked +
                           " could not be stored either: " + cause;
        CountLoss(lostCount, text);
        ReportDeliveryEvent(DeliveryEventKind::failed, std::move(text), lostCount);
    }

    if (worker.joinable()) {
        worker.join();
    }
    connection->Stop(std::max(deadline, std::chrono::steady_clock::now() + politeCloseGrace));
    client->Release();
    return delivered || allStored;
}

} // namespace qel::messaging
