/*
 * Takes claimed entries from a queue and removes their files on a worker thread, with the mutex
 * released during each removal. The queue, both flags and the failures share that mutex, and one
 * condition variable serves both the worker and Drain. A failed entry is not queued again; its
 * reason is kept for TakeFailures.
 */
#include "spoolremover.h"

#include <exception>
#include <utility>

namespace qel::tools {

CSpoolRemover::CSpoolRemover(const std::string& folder)
    : spool(folder, messaging::CSpoolLimits{}), thread([this] { Run(); })
{
}

CSpoolRemover::~CSpoolRemover()
{
    {
        const std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    changed.notify_all();
    thread.join();
}

void CSpoolRemover::Remove(messaging::CSpoolEntry entry)
{
    bool wake = false;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        // A thread that is busy or still has entries queued looks at the queue again before it
        // sleeps, so only an idle one needs the wake-up.
        wake = queued.empty() && !removing;
        queued.push_back(std::move(entry));
    }
    if (wake) {
        changed.notify_all();
    }
}

void CSpoolRemover::Drain()
{
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [this] { return queued.empty() && !removing; });
}

std::vector<std::string> CSpoolRemover::TakeFailures()
{
    std::vector<std::string> taken;
    const std::lock_guard<std::mutex> lock(mutex);
    taken.swap(failures);
    return taken;
}

void CSpoolRemover::Run()
{
    std::unique_lock<std::mutex> lock(mutex);
    while (true) {
        changed.wait(lock, [this] { return stopping || !queued.empty(); });
        // Tested on the queue, not on `stopping`: a stop with 3 entries queued works through all 3
        // before the thread ends.
        if (queued.empty()) {
            return; // stopping, and all is done
        }
        const messaging::CSpoolEntry entry = std::move(queued.front());
        queued.pop_front();
        removing = true;
        lock.unlock();
        std::string failure;
        try {
            // Opened on first use, the same checks as the relay's own.
            opened = opened || spool.OpenExisting();
            spool.RemoveClaimed(entry);
        } catch (const std::exception& problem) {
            failure = problem.what();
        }
        lock.lock();
        removing = false;
        if (!failure.empty()) {
            failures.push_back(std::move(failure));
        }
        if (queued.empty()) {
            changed.notify_all(); // for Drain
        }
    }
}

} // namespace qel::tools
