#include "spoolrelay.h"

#include "metricdocument.h"

#include <qel/messaging.h>

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

namespace qel::tools {

namespace {

using Clock = std::chrono::steady_clock;

// How often a listing also sets the spool's shared count true, by a walk
// that looks at every waiting file's size.
constexpr std::chrono::seconds recountInterval{60};
// How many files are claimed ahead of their sending, and how long the relay
// waits for the next claim before it looks at the confirmations again.
constexpr std::size_t claimAhead = 64;
constexpr std::chrono::milliseconds claimWait{5};

} // namespace

void CSpoolRelay::COutcomes::Delivered(std::uint64_t tag) { Add(COutcome{tag, CKind::delivered, std::string()}); }

void CSpoolRelay::COutcomes::RefusedForGood(std::uint64_t tag, const std::string& reason)
{
    Add(COutcome{tag, CKind::refusedForGood, reason});
}

void CSpoolRelay::COutcomes::Deferred(std::uint64_t tag, const std::string& reason)
{
    Add(COutcome{tag, CKind::deferred, reason});
}

void CSpoolRelay::COutcomes::Add(COutcome outcome)
{
    bool wake = false;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        pending.push_back(std::move(outcome));
        wake = waiting;
    }
    // Only a relay that waits needs waking: one at work takes what came the
    // next time it looks, and a system call per confirmation would be wasted.
    if (wake) {
        told.notify_one();
    }
}

void CSpoolRelay::COutcomes::Take(std::vector<COutcome>& outcomes, Clock::time_point until)
{
    outcomes.clear();
    std::unique_lock<std::mutex> lock(mutex);
    if (pending.empty() && Clock::now() < until) {
        waiting = true;
        told.wait_until(lock, until, [this] { return !pending.empty(); });
        waiting = false;
    }
    outcomes.swap(pending);
}

CSpoolRelay::CSpoolRelay(messaging::CFileSpool& spool, std::shared_ptr<messaging::CTransport> target,
                         CMakeTarget makeTarget, std::chrono::milliseconds confirmTimeout, std::size_t window)
    : spool(spool), claimer(spool.Folder(), claimAhead), remover(spool.Folder()), target(std::move(target)), makeTarget(std::move(makeTarget)),
      confirmTimeout(confirmTimeout),
      window(std::max<std::size_t>(window, 1))
{
}

CSpoolRelay::~CSpoolRelay() { GiveBack(); }

void CSpoolRelay::CollectRemovals()
{
    for (std::string& failure : claimer.TakeFailures()) {
        ReportFailure(failure);
    }
    for (std::string& failure : remover.TakeFailures()) {
        // A delivered file left in cur/ is sent again once its claim is
        // stale: a duplicate, never a loss.
        ReportFailure(failure);
    }
}

std::vector<std::string> CSpoolRelay::TakeReports()
{
    std::vector<std::string> taken;
    taken.swap(reports);
    return taken;
}

void CSpoolRelay::ReportFailure(const std::string& what)
{
    ++failed;
    reports.push_back(what);
}

void CSpoolRelay::SetAsideClaimed(const messaging::CSpoolEntry& entry, const std::string& reason)
{
    try {
        spool.SetAside(entry, reason);
        ++setAside;
        reports.push_back("set aside " + spool.Folder() + "/" + entry.destinationFolder + "/bad/" + entry.name +
                          ": " + reason);
    } catch (const std::exception& failure) {
        // It stays claimed, and goes back to new/ once the claim is stale.
        ReportFailure(failure.what());
    }
}

void CSpoolRelay::UnclaimOrReport(const messaging::CSpoolEntry& entry)
{
    try {
        spool.Unclaim(entry);
    } catch (const std::exception& failure) {
        ReportFailure(failure.what());
    }
}

void CSpoolRelay::TakeOutcomes(Clock::time_point until)
{
    outcomes.Take(taken, until);
    for (COutcomes::COutcome& outcome : taken) {
        const auto found = inFlight.find(outcome.tag);
        if (found == inFlight.end()) {
            continue; // given back already
        }
        const messaging::CSpoolEntry entry = std::move(found->second.entry);
        inFlight.erase(found);
        if (outcome.kind == COutcomes::CKind::deferred) {
            // The target answers, and takes no more for now: the message
            // waits in new/ for a later pass, and no more are sent in this
            // one.
            lastError = outcome.reason;
            refusedForNow = true;
            UnclaimOrReport(entry);
            continue;
        }
        if (outcome.kind == COutcomes::CKind::refusedForGood) {
            // The target took it and will never deliver it: waiting would
            // not change that, and it would come back on every pass.
            SetAsideClaimed(entry, "the target refused it: " +
                                       (outcome.reason.empty() ? std::string("for good") : outcome.reason));
            continue;
        }
        ++relayed;
        remover.Remove(entry);
    }
}

bool CSpoolRelay::SendNext()
{
    const std::optional<messaging::CSpoolEntry> next = claimer.Next(Clock::now() + claimWait);
    if (!next) {
        return false; // not claimed yet, or taken by another relay
    }
    const messaging::CSpoolEntry& entry = *next;
    messaging::SentMessage message;
    try {
        message = spool.ReadClaimed(entry);
    } catch (const messaging::CUndeliverableFile& undeliverable) {
        SetAsideClaimed(entry, undeliverable.what());
        return false;
    } catch (const std::exception& failure) {
        ReportFailure(failure.what()); // it stays claimed until the claim is stale
        return false;
    }
    if (const std::string defect = MetricDocumentDefect(message.contents); !defect.empty()) {
        SetAsideClaimed(entry, defect);
        return false;
    }
    // In flight before the send: a target that delivers at once tells so
    // from within it.
    const std::uint64_t tag = ++nextTag;
    const auto placed = inFlight.emplace(tag, CInFlight{entry, Clock::now()}).first;
    try {
        target->Send(std::move(message), tag, outcomes);
        return true;
    } catch (const std::invalid_argument& refused) {
        // The target can never carry this message (a destination it cannot
        // name, say): waiting would not change that.
        inFlight.erase(placed);
        SetAsideClaimed(entry, std::string("the target refused it: ") + refused.what());
    } catch (const std::exception& failure) {
        inFlight.erase(placed);
        lastError = failure.what();
        UnclaimOrReport(entry);
    } catch (...) {
        inFlight.erase(placed);
        lastError = "the target transport failed";
        UnclaimOrReport(entry);
    }
    return false;
}

std::size_t CSpoolRelay::Relay(std::chrono::milliseconds duration)
{
    lastError.clear();
    refusedForNow = false;
    const std::uint64_t relayedBefore = relayed;
    if (!target) {
        try {
            target = makeTarget();
        } catch (const std::exception& failure) {
            lastError = failure.what();
            return 0;
        }
    }
    const Clock::time_point end = Clock::now() + duration;
    // Listed when the list is done, again as long as the last listing gave
    // something to send: a file that fails each time is not listed over and
    // over.
    bool mayList = true;
    while (true) {
        TakeOutcomes(Clock::time_point());
        const Clock::time_point now = Clock::now();
        if (!inFlight.empty() && now >= inFlight.begin()->second.sent + confirmTimeout) {
            if (!refusedForNow) {
                const std::string why = messaging::GetLastDeliveryError();
                lastError =
                    "the target did not confirm delivery in time" + (why.empty() ? std::string() : ": " + why);
            }
            GiveBack(); // the next pass makes a new target
            break;
        }
        if (now >= end) {
            break;
        }
        // A failed send stops the sending: the target is not taking messages
        // now. What is in flight may still be confirmed.
        if (lastError.empty() && inFlight.size() < window) {
            if (claimer.Pending() == 0 && mayList) {
                // The relay walks the spool anyway: it sets the count that
                // bounds every process's stores true now and then (what
                // writers that died or hands changed made it drift by).
                try {
                    spool.Recount(recountInterval);
                } catch (const std::exception& failure) {
                    reports.push_back(failure.what());
                }
                claimer.Claim(spool.ListWaiting());
                mayList = false;
            }
            if (claimer.Pending() != 0) {
                mayList = SendNext() || mayList;
                continue;
            }
        }
        if (inFlight.empty()) {
            break; // the spool as listed is done
        }
        TakeOutcomes(std::min(end, inFlight.begin()->second.sent + confirmTimeout));
    }
    if (!lastError.empty()) {
        // What goes back to new/ is found by the next listing.
        for (const messaging::CSpoolEntry& entry : claimer.Cancel()) {
            UnclaimOrReport(entry);
        }
    }
    CollectRemovals();
    return static_cast<std::size_t>(relayed - relayedBefore);
}

void CSpoolRelay::Finish()
{
    TakeOutcomes(Clock::time_point());
    while (!inFlight.empty()) {
        const Clock::time_point due = inFlight.begin()->second.sent + confirmTimeout;
        if (Clock::now() >= due) {
            break;
        }
        TakeOutcomes(due);
    }
    GiveBack();
    remover.Drain();
    CollectRemovals();
}

void CSpoolRelay::GiveBack()
{
    if (target) {
        // Once it is shut down it sends nothing more and tells nothing more:
        // what it did not confirm by then is this relay's to give back.
        try {
            target->Shutdown(std::chrono::milliseconds(0));
        } catch (...) {
        }
        target.reset();
    }
    TakeOutcomes(Clock::time_point());
    for (const auto& [tag, flight] : inFlight) {
        UnclaimOrReport(flight.entry);
    }
    inFlight.clear();
    for (const messaging::CSpoolEntry& entry : claimer.Cancel()) {
        UnclaimOrReport(entry);
    }
}

} // namespace qel::tools
