// A durable message store on disk, one file per message, laid out so that a
// reader never sees half a file:
//
//   FOLDER/<destination segments>/tmp/NAME   while it is written
//   FOLDER/<destination segments>/new/NAME   once it is whole (a rename)
//   FOLDER/<destination segments>/cur/NAME   once a relay has claimed it
//
// A file holds the message contents as UTF-8 and nothing else. NAME is
// "<nanoseconds>.<pid>_<token>.<sequence>", all zero-padded, so names are
// unique across processes and sort in hand-over order within one; a non-empty
// reply address follows as ";reply=<percent-encoded UTF-8>".
#ifndef QEL_PLATFORM_MESSAGING_FILESPOOL_H
#define QEL_PLATFORM_MESSAGING_FILESPOOL_H

#include <qel/messaging.h>

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace qel::messaging {

struct CSpoolLimits {
    std::uint64_t maxFiles = 100000;
    std::uint64_t maxBytes = std::uint64_t{1} << 30;
    bool fsync = false; // make each stored message survive power loss
};

// A message waiting in the spool.
struct CSpoolEntry {
    std::string destinationFolder; // relative to the spool folder, '/'-separated
    std::string name;
};

// Not thread-safe: one user at a time.
class CFileSpool {
public:
    CFileSpool(std::string folder, CSpoolLimits limits);

    const std::string& Folder() const { return folder; }

    // Stores `message` whole under new/ before returning. Throws
    // std::invalid_argument for a destination that cannot name a folder
    // inside the spool, std::runtime_error (naming the folder and the cause)
    // when the spool is full or cannot be written.
    void Store(const SentMessage& message);

    // The messages in new/ of every destination, oldest first.
    std::vector<CSpoolEntry> ListWaiting() const;

    // Moves a waiting message to cur/ for delivery; false if another reader
    // claimed it first.
    bool Claim(const CSpoolEntry& entry) const;

    // A claimed message, read back whole.
    SentMessage ReadClaimed(const CSpoolEntry& entry) const;

    // Deletes a claimed message once it is delivered, or gives it back to new/.
    void RemoveClaimed(const CSpoolEntry& entry) const;
    void Unclaim(const CSpoolEntry& entry) const;

    // Gives back to new/ every claimed message that has sat in cur/ longer
    // than `age` (its relay died) and returns how many.
    std::size_t ReclaimStale(std::chrono::seconds age) const;

    // Files and bytes the spool holds now (new/ and cur/ of every destination).
    std::pair<std::uint64_t, std::uint64_t> Measure() const;

private:
    void RequireRoom(std::uint64_t size);
    // The destination's folder, with tmp/, new/ and cur/ made if missing.
    std::string ReadyDestination(const std::u16string& destination);

    std::string folder;
    CSpoolLimits limits;
    std::set<std::string> readyFolders;
    bool measured = false;
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    std::chrono::steady_clock::time_point lastMeasure;
};

// The folder below the spool for `destination`; throws std::invalid_argument
// for one that is empty, or has an empty, "." or ".." segment, a NUL or a
// backslash.
std::string DestinationPath(const std::u16string& destination);

} // namespace qel::messaging

#endif
