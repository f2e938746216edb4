// The delivery core's sends and hand-over: the queue a send fills, and the
// worker that hands it to the client, a window at a time.
#include "messaging/core/deliverycore.h"

#include "messaging/transport/messagingstats.h"
#include "messaging/spool/recordid.h"
#include "textconversion.h"
#include "threadname.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <utility>

namespace qel::messaging {

namespace {

constexpr std::chrono::milliseconds handOverRetry{100};
// After a hand-over, and while sends keep coming, the worker looks again by
// itself this much later rather than be woken by the next send: waking a
// thread costs a send several times what the rest of it costs (its processor
// may be asleep), and sends seldom come alone. With nothing come meanwhile it
// sleeps until a send wakes it.
constexpr std::chrono::milliseconds handOverLinger{1};

// Keys are unique in the process, so a late report for a transport that is
// gone never matches a message it did not send. They fit in 48 bits: a
// client may pack one with a number of its own into a callback context.
std::uint64_t NextKey()
{
    static std::atomic<std::uint64_t> last{0};
    return (++last) & ((std::uint64_t{1} << 48) - 1);
}

} // namespace

void CDeliveryCore::DoSend(SentMessage message) { Queue(std::move(message), nullptr); }

void CDeliveryCore::DoSendWatched(SentMessage message, std::uint64_t tag, CDeliveryWatcher& watcher)
{
    Queue(std::move(message), std::make_unique<CWireWatch>(CWireWatch{&watcher, tag}));
}

void CDeliveryCore::Queue(SentMessage message, std::unique_ptr<CWireWatch> watch)
{
    if (!message.messageId.empty() && !IsUsableMessageId(message.messageId)) {
        throw std::invalid_argument("a message id must be 1 to " + std::to_string(messageIdMaxLength) +
                                    " printable ASCII characters without spaces");
    }
    CWire wire;
    CWireRouteRef route;
    {
        const std::lock_guard<std::mutex> queue(incomingMutex);
        if (!spares.empty()) {
            wire = std::move(spares.back());
            spares.pop_back();
        }
        route = lastRoute;
    }
    // Converted here, on the sender's thread, where the document was just
    // written, and outside every lock. Most messages go where the last one
    // went: its addresses are checked already.
    const bool newRoute =
        !route || route->SentDestination() != message.destination || route->SentReply() != message.replyAddress;
    if (newRoute) {
        std::string destination;
        client->WireAddress(message.destination, "destination", destination);
        std::string replyAddress;
        if (!message.replyAddress.empty()) {
            client->WireAddress(message.replyAddress, "reply address", replyAddress);
        }
        route = CWireRouteRef::Make(std::move(destination), std::move(replyAddress), std::move(message.destination),
                                    std::move(message.replyAddress));
    }
    // The id goes with the message from here on: each attempt to deliver
    // it, and the spool at exit, carry the same one. One given by the sender
    // (the relay, from its spool) is kept.
    char madeSequence[messageSequenceMaxLength];
    std::string_view id = message.messageId;
    const bool madeId = id.empty();
    if (madeId) {
        id = std::string_view(madeSequence, WriteNextMessageSequence(madeSequence));
    }
    const std::size_t length = platform::Utf8Length(message.contents);
    const std::size_t room = id.size() + length;
    if (!wire || wire->Capacity() < room || wire->Capacity() - room > maxSpareBytes) {
        wire = CWireRef::Make(room);
    }
    CWireRouteRef keptRoute = newRoute ? route : CWireRouteRef();
    wire.Fill(std::move(route), id, madeId, message.contents, length);
    wire->watch = std::move(watch);
    bool wake = false;
    {
        // Nothing else is done under this lock, and the worker and the
        // client's threads take it only to take the queue as a whole.
        const std::lock_guard<std::mutex> queue(incomingMutex);
        if (closed) {
            throw std::runtime_error("the " + settings.protocol + " transport for " + settings.masked +
                                     " is shut down");
        }
        if (!refusal.empty()) {
            throw std::runtime_error(refusal);
        }
        const std::uint64_t count = accepted.load(std::memory_order_relaxed);
        const std::uint64_t buffered = count - finished.load(std::memory_order_acquire);
        if (buffered >= settings.maxBuffered) {
            throw std::runtime_error(settings.protocol + " send buffer full (" + std::to_string(buffered) +
                                     " messages waiting for " + settings.masked + ")");
        }
        if (!workerStarted) {
            // The connection is made on the first send, on a thread of its
            // own that the worker starts.
            connection->Starting();
            worker = std::thread([this] {
                platform::NameThisThread("vx-delivery");
                Run();
            });
            workerStarted = true;
        }
        // Only a message that finds the queue empty may need the worker:
        // behind others it is taken with them, and waking the worker for
        // each would cost a system call per send. (A confirmation takes the
        // queue too, but there may be none to come.) A worker that lingers
        // after a hand-over comes back by itself.
        wake = workerAsleep && !workerLingering && incoming.empty();
        workerAsleep = workerAsleep && !wake;
        if (newRoute) {
            lastRoute = std::move(keptRoute);
        }
        incoming.push_back(std::move(wire));
        accepted.store(count + 1, std::memory_order_release);
        ++StatsCounters().pending;
    }
    if (wake) {
        // The worker holds `mutex` from saying it sleeps until it waits:
        // once this has it, the notification cannot come too early.
        { const std::lock_guard<std::mutex> lock(mutex); }
        workChanged.notify_one();
    }
}

bool CDeliveryCore::DoFlush(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex);
    return idle.wait_for(lock, timeout, [this] { return finished.load() == accepted.load(); });
}

void CDeliveryCore::HandOverFromCallback()
{
    // The slot a broker's confirmation frees is filled from here, on the
    // client's thread: the round trip bounds the throughput, and waking the
    // worker for it would leave the slot empty for as long as the wake-up
    // takes.
    std::unique_lock<std::mutex> publishing(publishMutex, std::try_to_lock);
    if (!publishing.owns_lock()) {
        // The worker is handing over; this makes sure it looks again.
        workChanged.notify_one();
        return;
    }
    std::unique_lock<std::mutex> lock(mutex);
    TakeIncoming();
    if (!CanHandOver()) {
        return; // nothing waits, or the worker is timed to come back
    }
    HandOver(lock, 1);
    if (CanHandOver()) {
        workChanged.notify_one(); // more room than one message (the window grew)
    }
}

void CDeliveryCore::TakeIncoming()
{
    // Behind what already waits they would wait all the same: taken only
    // when the line is empty, so that a send seldom finds the queue taken.
    if (!waiting.empty()) {
        return;
    }
    {
        const std::lock_guard<std::mutex> queue(incomingMutex);
        if (incoming.empty()) {
            return;
        }
        incoming.swap(taken); // both keep their capacity
        for (CWire& wire : recycled) {
            spares.push_back(std::move(wire));
        }
        sparesKept = spares.size();
    }
    recycled.clear();
    for (CWire& wire : taken) {
        waiting.push_back(std::move(wire));
    }
    taken.clear();
}

bool CDeliveryCore::CanHandOver() const
{
    return connected && !closed && !waiting.empty() && handed.size() < window &&
           std::chrono::steady_clock::now() >= nextHandOver;
}

void CDeliveryCore::HandOver(std::unique_lock<std::mutex>& lock, std::size_t limit)
{
    // Under `publishMutex`: one batch at a time, which keeps its room. Most
    // hand-overs (those of a confirmation) take one message.
    std::vector<CPublish>& batch = publishing;
    limit = std::min(limit, handOverBatch);
    while (!waiting.empty() && handed.size() < window && batch.size() < limit) {
        // A key of its own for each time a message is handed over: a late
        // report of an earlier attempt matches nothing.
        const std::uint64_t key = NextKey();
        const auto entry = handed.emplace(key, std::move(waiting.front())).first;
        waiting.pop_front();
        if (!returnedKeys.empty()) {
            returnedKeys.pop_front();
        }
        batch.push_back(CPublish{key, entry->second});
    }
    const std::size_t count = batch.size();
    lock.unlock();
    std::array<std::uint64_t, handOverBatch> notTaken;
    std::size_t notTakenCount = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (!client->Publish(batch[i].key, *batch[i].wire)) {
            notTaken[notTakenCount++] = batch[i].key;
        }
        batch[i].wire = CWire(); // the client has its own copy: a confirmation may keep the message for reuse
    }
    batch.clear();
    lock.lock();
    // The client refused these at once (its buffer is full, say): they stay
    // first in line for a little while, and the worker comes back for them.
    for (std::size_t i = 0; i < notTakenCount; ++i) {
        const auto found = handed.find(notTaken[i]);
        if (found != handed.end()) {
            Return(found);
        }
    }
    if (notTakenCount != 0) {
        nextHandOver = std::chrono::steady_clock::now() + handOverRetry;
        workChanged.notify_all();
    }
}

std::string CDeliveryCore::WaitingFor()
{
    const std::lock_guard<std::mutex> lock(mutex);
    if (!connected) {
        return "a connection to " + settings.masked;
    }
    return "the broker at " + settings.masked + " to confirm delivery";
}

void CDeliveryCore::Run()
{
    std::unique_lock<std::mutex> lock(mutex);
    if (!closed) {
        connection->Start();
    }
    bool handedOver = false;          // since the worker last slept
    std::uint64_t acceptedSeen = 0;   // sends taken over when it last slept
    while (!closed) {
        TakeIncoming();
        if (CanHandOver()) {
            lock.unlock();
            const std::lock_guard<std::mutex> publishing(publishMutex);
            lock.lock();
            if (CanHandOver()) {
                HandOver(lock, handOverBatch);
                handedOver = true;
            }
            continue;
        }
        auto wakeUp = std::chrono::steady_clock::time_point::max();
        if (connected && !waiting.empty() && handed.size() < window) {
            wakeUp = std::min(wakeUp, nextHandOver);
        }
        // It lingers while sends come, whoever handed them over (a
        // confirmation takes the queue too).
        const std::uint64_t acceptedNow = accepted.load(std::memory_order_relaxed);
        const bool linger = connected && (handedOver || acceptedNow != acceptedSeen);
        acceptedSeen = acceptedNow;
        if (linger) {
            wakeUp = std::min(wakeUp, std::chrono::steady_clock::now() + handOverLinger);
        }
        {
            const std::lock_guard<std::mutex> queue(incomingMutex);
            if (waiting.empty() && !incoming.empty()) {
                continue; // a send came meanwhile
            }
            workerAsleep = true;
            workerLingering = linger;
        }
        handedOver = false;
        if (wakeUp == std::chrono::steady_clock::time_point::max()) {
            workChanged.wait(lock);
        } else {
            workChanged.wait_until(lock, wakeUp);
        }
        const std::lock_guard<std::mutex> queue(incomingMutex);
        workerAsleep = false;
        workerLingering = false;
    }
}

} // namespace qel::messaging
