/*
 * A worker thread takes listed entries from one queue, claims each in the spool and puts it in a
 * second queue, from which the relay's thread takes them. One mutex guards both queues, the flags
 * and the failures, and is let go while the file system works. One condition variable carries
 * every wake-up, so each waiter tests its own condition.
 */
#include "spoolclaimer.h"

#include <exception>
#include <utility>

namespace qel::tools {

// The thread is the last member, so what Run uses is built before it starts. An `ahead` of 0
// becomes 1, since with 0 the thread would never find room to claim.
CSpoolClaimer::CSpoolClaimer(const std::string& folder, std::size_t ahead)
    : spool(folder, messaging::CSpoolLimits{}), ahead(ahead == 0 ? 1 : ahead), thread([this] { Run(); })
{
}

CSpoolClaimer::~CSpoolClaimer()
{
    {
        const std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    changed.notify_all();
    thread.join();
}

void CSpoolClaimer::Claim(const std::vector<messaging::CSpoolEntry>& listed)
{
    {
        const std::lock_guard<std::mutex> lock(mutex);
        toClaim.insert(toClaim.end(), listed.begin(), listed.end());
    }
    changed.notify_all();
}

std::optional<messaging::CSpoolEntry> CSpoolClaimer::Next(std::chrono::steady_clock::time_point until)
{
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_until(lock, until, [this] { return !claimed.empty() || (toClaim.empty() && !claiming); });
    if (claimed.empty()) {
        return std::nullopt;
    }
    // The thread waits for room only at the limit: with `ahead` at 64, going from 64 to 63 must
    // wake it, from 63 to 62 need not.
    const bool wasFull = claimed.size() >= ahead;
    std::optional<messaging::CSpoolEntry> next(std::move(claimed.front()));
    claimed.pop_front();
    if (wasFull) {
        changed.notify_all(); // room to claim again
    }
    return next;
}

std::size_t CSpoolClaimer::Pending()
{
    const std::lock_guard<std::mutex> lock(mutex);
    return toClaim.size() + claimed.size() + (claiming ? 1 : 0);
}

std::vector<messaging::CSpoolEntry> CSpoolClaimer::Cancel()
{
    std::unique_lock<std::mutex> lock(mutex);
    // Emptied before the wait lets go of the mutex, so the thread cannot start another. A claim
    // under way ends first, and its file is then among those returned.
    toClaim.clear();
    changed.wait(lock, [this] { return !claiming; });
    std::vector<messaging::CSpoolEntry> left(std::make_move_iterator(claimed.begin()),
                                             std::make_move_iterator(claimed.end()));
    claimed.clear();
    return left;
}

std::vector<std::string> CSpoolClaimer::TakeFailures()
{
    std::vector<std::string> taken;
    const std::lock_guard<std::mutex> lock(mutex);
    taken.swap(failures);
    return taken;
}

void CSpoolClaimer::Run()
{
    std::unique_lock<std::mutex> lock(mutex);
    while (true) {
        changed.wait(lock, [this] { return stopping || (!toClaim.empty() && claimed.size() < ahead); });
        if (stopping) {
            return;
        }
        messaging::CSpoolEntry entry = std::move(toClaim.front());
        toClaim.pop_front();
        // Set under the same lock as the pop, so Pending and Cancel do not miss an entry that is
        // in neither queue.
        claiming = true;
        lock.unlock();
        bool taken = false;
        std::string failure;
        try {
            // Opened on first use, with the same checks as the relay's own.
            opened = opened || spool.OpenExisting();
            taken = spool.Claim(entry); // false: another relay has it
        } catch (const std::exception& problem) {
            failure = problem.what();
        }
        lock.lock();
        claiming = false;
        if (taken) {
            claimed.push_back(std::move(entry));
        }
        if (!failure.empty()) {
            failures.push_back(std::move(failure));
        }
        changed.notify_all(); // for Next and Cancel
    }
}

} // namespace qel::tools
