#include "messaging/relay/relayoutcomes.h"

#include <algorithm>
#include <utility>

namespace qel::messaging {

namespace {

using Clock = std::chrono::steady_clock;

} // namespace

void CRelayOutcomes::Delivered(std::uint64_t tag) { Add(COutcome{tag, CKind::delivered, std::string()}); }

void CRelayOutcomes::RefusedForGood(std::uint64_t tag, const std::string& reason)
{
    Add(COutcome{tag, CKind::refusedForGood, reason});
}

void CRelayOutcomes::Deferred(std::uint64_t tag, const std::string& reason)
{
    Add(COutcome{tag, CKind::deferred, reason});
}

void CRelayOutcomes::Add(COutcome outcome)
{
    bool wake = false;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        pending.push_back(std::move(outcome));
        wake = wanted != 0 && pending.size() >= wanted;
    }
    // Only a relay that waits needs waking: one at work takes what came the
    // next time it looks, and a system call per confirmation would be wasted.
    if (wake) {
        told.notify_one();
    }
}

void CRelayOutcomes::Take(std::vector<COutcome>& outcomes, Clock::time_point until, std::size_t enough)
{
    outcomes.clear();
    std::unique_lock<std::mutex> lock(mutex);
    enough = std::max<std::size_t>(enough, 1);
    if (pending.size() < enough && Clock::now() < until) {
        wanted = enough;
        told.wait_until(lock, until, [&] { return pending.size() >= enough; });
        wanted = 0;
    }
    outcomes.swap(pending);
}

} // namespace qel::messaging
