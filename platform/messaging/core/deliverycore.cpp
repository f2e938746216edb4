#include "messaging/core/deliverycore.h"
#include "messaging/transport/forkorder.h"

#include "messaging/transport/deliveryevents.h"
#include "messaging/transport/messagingstats.h"
#include "messaging/spool/recordid.h"
#include "textconversion.h"
#include "threadname.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <stdexcept>
#include <utility>

namespace qel::messaging {

namespace {

// Messages done with are kept, this many at most and none that grew larger
// than a metric document is, to be filled again by later sends: a send then
// allocates nothing, and memory is not freed by one of the client's threads
// into the heap that the senders allocate from at the same time.
constexpr std::size_t maxSpares = 1024;
constexpr std::size_t maxSpareBytes = 4096;
constexpr std::chrono::milliseconds handOverRetry{100};
// A message the broker refuses for now waits this long, doubled at each
// refusal of it, before it is sent again (it and those behind it); at the
// last refusal it is refused for good.
constexpr std::chrono::milliseconds firstDeferralPause{250};
constexpr unsigned maxDeferrals = 6;
// After a hand-over, and while sends keep coming, the worker looks again by
// itself this much later rather than be woken by the next send: waking a
// thread costs a send several times what the rest of it costs (its processor
// may be asleep), and sends seldom come alone. With nothing come meanwhile it
// sleeps until a send wakes it.
constexpr std::chrono::milliseconds handOverLinger{1};
constexpr std::chrono::milliseconds firstConnectBackoff{500};
constexpr std::chrono::milliseconds maxConnectBackoff{30000};
// How long a shutdown whose flush used its whole bound still lets the client
// close politely (a round trip to the broker) before it cuts the connection.
constexpr std::chrono::milliseconds politeCloseGrace{20};

// Keys are unique in the process, so a late report for a transport that is
// gone never matches a message it did not send. They fit in 48 bits: a
// client may pack one with a number of its own into a callback context.
std::uint64_t NextKey()
{
    static std::atomic<std::uint64_t> last{0};
    return (++last) & ((std::uint64_t{1} << 48) - 1);
}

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

std::atomic<bool> tlsClientsStarted{false};
bool tlsClientsUnusable = false; // this process is a child of one where a TLS client ran

} // namespace

// The list of transports the end of the process spools, around a fork: a
// child's starts empty. And whether a TLS client ran before the fork.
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
                tlsClientsUnusable = tlsClientsUnusable || tlsClientsStarted.load();
            }};
}
const platform::CForkHooksRegistration deliveryCoresForkHooksRegistered{forkOrderDeliveryCores, DeliveryCoresForkHooks()};

bool TlsClientsCanRunHere() { return !tlsClientsUnusable; }

CDeliveryCore::CDeliveryCore(CDeliverySettings settings, const CMakeClient& makeClient)
    : settings(std::move(settings)), window(this->settings.startWindow)
{
    publishing.reserve(handOverBatch);
    if (!this->settings.spoolFolder.empty()) {
        spool.emplace(this->settings.spoolFolder, this->settings.spoolLimits);
    }
    client = makeClient(*this);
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
            // The connection is made on the first send, on the worker's
            // thread.
            if (settings.tls) {
                tlsClientsStarted = true; // from here on its threads may be in the TLS library
            }
            client->Starting();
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
    client->Disconnect(std::max(deadline, std::chrono::steady_clock::now() + politeCloseGrace));
    return delivered || allStored;
}

void CDeliveryCore::Connected(std::size_t brokerWindow)
{
    bool reconnected = false;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (brokerWindow > 0) {
            window = std::min(brokerWindow, settings.maxWindow);
            workChanged.notify_all();
        }
        if (connected) {
            return;
        }
        connected = true;
        unreachable = false;
        workChanged.notify_all();
        if (lostSinceConnected) {
            ++StatsCounters().reconnects;
            lostSinceConnected = false;
            reconnected = true;
        }
        everConnected = true;
        connectDue = false;
        connectBackoff = std::chrono::milliseconds(0);
        SetRefusal(std::string());
        lastConnectProblem.clear();
    }
    if (reconnected) {
        ReportDeliveryEvent(DeliveryEventKind::reconnected, "connected to " + settings.masked + " again");
    }
}

void CDeliveryCore::ConnectionLost()
{
    std::size_t waitingCount = 0;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (!connected || closed) {
            return;
        }
        connected = false;
        lostSinceConnected = everConnected;
        waitingCount = static_cast<std::size_t>(accepted.load() - finished.load());
    }
    ReportDeliveryEvent(DeliveryEventKind::connectionLost,
                        "the connection to " + settings.masked + " was lost; " + std::to_string(waitingCount) +
                            " messages wait for it to come back");
}

bool CDeliveryCore::IsNewConnectProblem(const std::string& text)
{
    if (text == lastConnectProblem) {
        return false;
    }
    lastConnectProblem = text;
    return true;
}

void CDeliveryCore::ConnectFailed(std::string text, bool credentialsRefused)
{
    DeliveryEventKind kind = DeliveryEventKind::connectionRefused;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (connected || closed) {
            return;
        }
        if (credentialsRefused) {
            kind = DeliveryEventKind::credentialsRefused;
            SetRefusal(text);
        } else if (!refusal.empty()) {
            text = refusal; // the certificate, told by the client before this
        }
        if (!IsNewConnectProblem(text)) {
            return;
        }
    }
    ReportDeliveryEvent(kind, text);
}

void CDeliveryCore::Unreachable()
{
    const std::lock_guard<std::mutex> lock(mutex);
    if (!connected) {
        unreachable = true;
        idle.notify_all(); // a shutdown waits for no connection that cannot come
    }
}

void CDeliveryCore::SendsRefused(std::string text)
{
    const std::lock_guard<std::mutex> lock(mutex);
    if (connected || closed) {
        return;
    }
    SetRefusal(std::move(text));
}

void CDeliveryCore::SetRefusal(std::string text)
{
    if (text != refusal) {
        const std::lock_guard<std::mutex> queue(incomingMutex);
        refusal = std::move(text);
    }
}

void CDeliveryCore::ScheduleConnectRetry()
{
    connectBackoff =
        connectBackoff.count() == 0 ? firstConnectBackoff : std::min(connectBackoff * 2, maxConnectBackoff);
    connectDue = true;
    nextConnect = std::chrono::steady_clock::now() + connectBackoff;
    workChanged.notify_all();
}

void CDeliveryCore::Release(std::map<std::uint64_t, CWire>::iterator found)
{
    if (!deferrals.empty()) {
        deferrals.erase(&*found->second);
    }
    // Kept for a later send unless enough are, or someone still reads it
    // (the hand-over that gave it to the client).
    if (recycled.size() + sparesKept < maxSpares && found->second.Unique() &&
        found->second->Capacity() <= maxSpareBytes) {
        recycled.push_back(std::move(found->second));
    }
    handed.erase(found);
    --StatsCounters().pending;
    Finish(1);
}

void CDeliveryCore::Return(std::map<std::uint64_t, CWire>::iterator found)
{
    // Keys grow with each hand-over, so the key tells the order the messages
    // went in, whichever order their reports come in.
    const auto place = std::upper_bound(returnedKeys.begin(), returnedKeys.end(), found->first);
    waiting.insert(waiting.begin() + (place - returnedKeys.begin()), std::move(found->second));
    returnedKeys.insert(place, found->first);
    handed.erase(found);
}

void CDeliveryCore::Finish(std::size_t count)
{
    const std::uint64_t done = finished.load(std::memory_order_relaxed) + count;
    finished.store(done, std::memory_order_release);
    if (done == accepted.load()) {
        idle.notify_all();
    }
}

void CDeliveryCore::Confirmed(std::uint64_t key)
{
    std::unique_ptr<CWireWatch> watch;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        const auto found = handed.find(key);
        if (found == handed.end()) {
            return;
        }
        ++StatsCounters().delivered;
        watch = std::move(found->second->watch);
        Release(found);
        if (!settings.refillOnConfirmation) {
            // Confirmed as soon as the message is written, by a client's
            // thread that is then the busy one: the worker refills the
            // window from its own core (measured faster than refilling it
            // from here), woken once the window is half empty rather than for
            // each message, which would cost a system call each.
            if (handed.size() == window / 2) {
                workChanged.notify_all();
            }
        }
    }
    if (settings.refillOnConfirmation) {
        HandOverFromCallback();
    }
    // After the refill, which keeps the broker busy, and outside every lock:
    // the watcher may take locks of its own around its sends.
    if (watch) {
        watch->watcher->Delivered(watch->tag);
    }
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

void CDeliveryCore::Refused(std::uint64_t key, RefusalKind kind, const std::string& reason)
{
    std::unique_lock<std::mutex> lock(mutex);
    const auto found = handed.find(key);
    if (found == handed.end()) {
        return;
    }
    if (kind == RefusalKind::forGood) {
        RefuseForGood(lock, found, reason);
        return;
    }
    if (kind == RefusalKind::later) {
        Defer(lock, found, reason);
        return;
    }
    // Lost on the way (typically the connection went before the
    // confirmation): sent again, first in line.
    Return(found);
    workChanged.notify_all();
}

void CDeliveryCore::RefuseForGood(std::unique_lock<std::mutex>& lock, std::map<std::uint64_t, CWire>::iterator found,
                                  const std::string& reason)
{
    // The broker got the message and will never take it: sending it again
    // would only be refused again, and would hold back the rest.
    std::string text = "the broker at " + settings.masked + " refused a message to " + found->second->Destination() +
                       " for good (" + reason + "); it is counted as failed";
    ++StatsCounters().failed;
    // Before it is done with: a Flush that sees the transport idle sees the
    // loss.
    CountLoss(1, text);
    const std::unique_ptr<CWireWatch> watch = std::move(found->second->watch);
    Release(found);
    workChanged.notify_all(); // a slot is free
    lock.unlock();
    ReportDeliveryEvent(DeliveryEventKind::messageRefused, std::move(text), 1);
    if (watch) {
        watch->watcher->RefusedForGood(watch->tag, reason);
    }
}

void CDeliveryCore::Defer(std::unique_lock<std::mutex>& lock, std::map<std::uint64_t, CWire>::iterator found,
                          const std::string& reason)
{
    const auto now = std::chrono::steady_clock::now();
    // Refusals that come while a pause runs (the rest of the window, as a
    // full queue refuses them all) are told with the one that began it.
    const bool news = now >= nextHandOver;
    const std::string why = reason.empty() ? std::string("no reason given") : reason;
    std::string text = "the broker at " + settings.masked + " refused a message to " + found->second->Destination() +
                       " for now (" + why + ")";
    std::unique_ptr<CWireWatch> watch;
    unsigned refusals = 1;
    if (found->second->watch && found->second->watch->watcher->TakesBackDeferred()) {
        // Its sender keeps it where it waits best (the relay: in its spool).
        watch = std::move(found->second->watch);
        Release(found);
        text += "; it went back to its sender";
    } else {
        refusals = ++deferrals[&*found->second];
        if (refusals >= maxDeferrals) {
            RefuseForGood(lock, found, "refused for now " + std::to_string(refusals) + " times: " + why);
            return;
        }
        Return(found);
    }
    const std::chrono::milliseconds pause = firstDeferralPause * (1u << (refusals - 1));
    nextHandOver = std::max(nextHandOver, now + pause);
    if (!watch) {
        text += "; it is sent again in " + std::to_string(pause.count()) + " ms, and refused for good at its " +
                std::to_string(maxDeferrals) + "th refusal";
    }
    workChanged.notify_all();
    lock.unlock();
    if (news) {
        ReportDeliveryEvent(DeliveryEventKind::messageDeferred, std::move(text), 1);
    }
    if (watch) {
        watch->watcher->Deferred(watch->tag, text);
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
    bool handedOver = false;          // since the worker last slept
    std::uint64_t acceptedSeen = 0;   // sends taken over when it last slept
    while (!closed) {
        const auto now = std::chrono::steady_clock::now();
        if (connectDue && now >= nextConnect && !connected) {
            connectDue = false;
            lock.unlock();
            const bool started = client->Connect();
            lock.lock();
            if (!started && !connected) {
                ScheduleConnectRetry();
            }
            continue;
        }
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
        if (connectDue && !connected) {
            wakeUp = std::min(wakeUp, nextConnect);
        }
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
