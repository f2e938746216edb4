// Claims listed spool files on a thread of its own, a little ahead of the
// relay that reads and sends them: a claim is a rename, which costs tens of
// microseconds on a journalling file system, and the relay's thread would
// otherwise do nothing else meanwhile.
#ifndef QEL_TOOLS_SPOOLCLAIMER_H
#define QEL_TOOLS_SPOOLCLAIMER_H

#include "messaging/filespool.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qel::tools {

class CSpoolClaimer {
public:
    // Works on `folder` through a spool object of its own (one is for one
    // thread at a time), holding at most `ahead` claimed files not yet taken.
    CSpoolClaimer(const std::string& folder, std::size_t ahead);
    // Stops; what is claimed and not taken stays claimed: Cancel first.
    ~CSpoolClaimer();
    CSpoolClaimer(const CSpoolClaimer&) = delete;
    CSpoolClaimer& operator=(const CSpoolClaimer&) = delete;

    // Claims `listed`, in order, after what it was given before. Files
    // another relay claimed first are passed over.
    void Claim(const std::vector<messaging::CSpoolEntry>& listed);
    // The next file claimed, in order, waiting up to `until` for one; none
    // when it did not come in time or there is nothing left to claim.
    std::optional<messaging::CSpoolEntry> Next(std::chrono::steady_clock::time_point until);
    // Files given and not yet taken, claimed or not.
    std::size_t Pending();
    // Stops claiming what is left and returns what was claimed and not
    // taken, for the caller to give back.
    std::vector<messaging::CSpoolEntry> Cancel();
    // Claims the file system refused since the last call, one line each.
    std::vector<std::string> TakeFailures();

private:
    void Run();

    messaging::CFileSpool spool; // the thread's alone
    bool opened = false;         // the thread's alone
    const std::size_t ahead;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<messaging::CSpoolEntry> toClaim;
    std::deque<messaging::CSpoolEntry> claimed;
    bool claiming = false; // the thread claims one taken from `toClaim`
    bool stopping = false;
    std::vector<std::string> failures;
    std::thread thread;
};

} // namespace qel::tools

#endif
