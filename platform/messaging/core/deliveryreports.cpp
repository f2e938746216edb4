// What the broker client reports to the delivery core (CBrokerEvents): the
// connection's state, and the broker's verdict on each message handed over.
#include "messaging/core/deliverycore.h"

#include "messaging/transport/deliveryevents.h"
#include "messaging/transport/messagingstats.h"

#include <algorithm>
#include <utility>

namespace qel::messaging {

namespace {

// A message the broker refuses for now waits this long, doubled at each
// refusal of it, before it is sent again (it and those behind it); at the
// last refusal it is refused for good.
constexpr std::chrono::milliseconds firstDeferralPause{250};
constexpr unsigned maxDeferrals = 6;

} // namespace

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

} // namespace qel::messaging
