// Removes delivered files from a spool on a thread of its own, so that the
// relay claims and sends the next files meanwhile: on a journalling file
// system a claim (a rename) and a removal each cost tens of microseconds,
// and done in turn they bound the relay's rate more than the broker does.
#ifndef QEL_TOOLS_SPOOLREMOVER_H
#define QEL_TOOLS_SPOOLREMOVER_H

#include "messaging/filespool.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qel::tools {

class CSpoolRemover {
public:
    // Works on `folder` through a spool object of its own, as another relay
    // would: a spool object is for one thread at a time.
    explicit CSpoolRemover(const std::string& folder);
    // Removes what is queued, then stops.
    ~CSpoolRemover();
    CSpoolRemover(const CSpoolRemover&) = delete;
    CSpoolRemover& operator=(const CSpoolRemover&) = delete;

    // Queues the claimed file of a delivered message for removal.
    void Remove(messaging::CSpoolEntry entry);
    // Waits until everything queued is removed (or failed).
    void Drain();
    // Why removals failed since the last call, one line each; such a file
    // stays claimed and is sent again once its claim is stale.
    std::vector<std::string> TakeFailures();

private:
    void Run();

    messaging::CFileSpool spool; // the thread's alone
    bool opened = false;         // the thread's alone
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<messaging::CSpoolEntry> queued;
    bool removing = false; // the thread works on one taken from `queued`
    bool stopping = false;
    std::vector<std::string> failures;
    std::thread thread;
};

} // namespace qel::tools

#endif
