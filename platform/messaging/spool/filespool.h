// A durable message store on disk. Messages are appended as checked records
// to segment files, one segment per writing process and destination
// (spool/segmentwriter.h, spool/recordframe.h):
//
//   FOLDER/.vxmetrics-spool                  says FOLDER is a spool root
//   FOLDER/<destination folders>/log/STEM.seg   records of one writer
//   FOLDER/<destination folders>/log/STEM.pos   how far its relay got
//   FOLDER/<destination folders>/bad/NAME    set aside: it cannot be delivered
//   FOLDER/<destination folders>/bad/NAME.why  the reason, one line
//
// Spools of the layout before the log hold one file per message, which is
// still read (nothing new is written there):
//
//   FOLDER/<destination folders>/tmp/NAME   while it was written
//   FOLDER/<destination folders>/new/NAME   once it was whole (a rename)
//   FOLDER/<destination folders>/cur/NAME   once a relay has claimed it
//
// Such a file holds the message contents as UTF-8 and nothing else;
// spoolnames.h tells how it is named. FOLDER/.vxmetrics-count holds the files and bytes
// waiting against the bounds, shared by every process (spoolcount.h).
// Nothing outside FOLDER is read or written: the root and every folder below
// it must be real folders of this user that neither group nor others can
// write (spoolfolders.h), and they are reached through descriptors opened
// once.
#ifndef QEL_PLATFORM_MESSAGING_FILESPOOL_H
#define QEL_PLATFORM_MESSAGING_FILESPOOL_H

#include "messaging/spool/checkpoint.h"
#include "messaging/spool/segmentreader.h"
#include "messaging/spool/segmentwriter.h"
#include "messaging/spool/spoolcount.h"
#include "messaging/spool/spoolfolders.h"
#include "messaging/spool/spoolwalk.h"
#include "messaging/spool/undeliverablefile.h"

#include <qel/messagingtypes.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace qel::messaging {

// How often a store checks that its destination's folders are still the
// ones its path leads to, and how often stores check that the shared count
// is still the spool's.
inline constexpr std::chrono::milliseconds folderCheckInterval{100};
inline constexpr std::chrono::milliseconds countCheckInterval{1000};

// The note beside a file set aside in bad/ is named after it with this
// suffix, and holds the reason in one line.
inline const std::string noteSuffix = ".why";

struct CSpoolLimits {
    std::uint64_t maxFiles = 100000; // messages
    std::uint64_t maxBytes = std::uint64_t{1} << 30;
    bool fsync = false; // make each stored message survive power loss
    // A segment is closed once it holds this many bytes, or is this old
    // (checked at the next store).
    std::uint64_t segmentBytes = std::uint64_t{16} << 20;
    std::chrono::nanoseconds segmentAge = std::chrono::seconds(10);
};

// A message waiting in the spool.
struct CSpoolEntry {
    std::string destinationFolder; // relative to the spool folder, '/'-separated
    std::string name;
};

// A segment of a destination's log (<destination>/log/<stem>.seg).
struct CSegmentEntry {
    std::string destinationFolder; // relative to the spool folder, '/'-separated
    std::string stem;
    std::string FileName() const;
};

// What a look at one file of a log folder found.
struct CLogFileProblem {
    std::string destinationFolder;
    std::string name;   // the file's name in log/
    std::string reason; // why it was set aside or removed
};

// What the spool holds, by message folder.
struct CSpoolCounts {
    std::uint64_t waiting = 0; // new/
    std::uint64_t waitingBytes = 0;
    std::optional<std::time_t> oldestWaiting; // the earliest last change of a file in new/
    std::uint64_t claimed = 0; // cur/
    std::uint64_t claimedBytes = 0;
    std::uint64_t held = 0; // records of segments a relay sends from, not yet done
    std::uint64_t heldBytes = 0;
    std::optional<std::time_t> oldestHeld; // when the earliest of those segments was opened
    std::uint64_t setAside = 0; // bad/, notes not counted
};

// Adds what the message folder `folder` of the old layout, of `kind`, holds
// to `counts`: the files of new/ (waiting) and cur/ (claimed) with their
// sizes, and those of bad/ but the notes. Other folders add nothing.
void CountMessageFiles(int folder, CMessageFolder kind, const std::vector<CFolderEntry>& entries, CSpoolCounts& counts);

// Adds `counts` to `total`: the sums, and the earlier of the oldest times.
void AddCounts(CSpoolCounts& total, const CSpoolCounts& counts);

// The counts of several destinations together.
CSpoolCounts TotalOf(const std::map<std::string, CSpoolCounts>& byDestination);

// Why a folder cannot be opened as an existing spool.
class CSpoolRefusal : public std::runtime_error {
public:
    enum class Kind {
        notSafe,   // a link, another user's, or writable by others
        inside,    // a folder inside the spool `root`
        unmarked,  // laid out as a spool but without the marker
        notASpool, // anything else
    };
    CSpoolRefusal(Kind kind, const std::string& what, std::string root = std::string())
        : std::runtime_error(what), kind(kind), root(std::move(root))
    {
    }
    Kind kind;
    std::string root;
};

// Store may be called from any number of threads at once: they append to
// one segment per destination through folder descriptors opened once, under
// no lock of the process but a shared one, and the bounds are kept by the
// shared count. The other methods are for one user at a time, and not while
// Store runs (CloseSegments excepted).
class CFileSpool {
public:
    // The clock the spool's own intervals are measured with, in nanoseconds
    // (the steady clock unless a test gives one of its own).
    using CSteadyClock = std::int64_t (*)();

    // `folder` is absolute. Nothing is opened or made before it is needed.
    CFileSpool(std::string folder, CSpoolLimits limits, CSteadyClock steadyClock = nullptr);

    const std::string& Folder() const { return folder; }

    // Appends `message` as a record to this process's segment of its
    // destination before returning (with fsync, once it is on stable
    // storage), making the spool when it is missing. The record carries
    // message.messageId, or a new id when it has none. Throws
    // std::invalid_argument for a destination that cannot name a folder
    // inside the spool, std::runtime_error (naming the folder and the cause)
    // when the spool is full, cannot be written, or cannot be trusted, or
    // when its destination's folder was moved away and what is there now
    // cannot be trusted (it is checked at most every folderCheckInterval,
    // and whenever a segment is opened).
    void Store(const SentMessage& message);

    // Closes the open segments: what they hold is final for the relay. The
    // next store opens fresh ones.
    void CloseSegments();

    // For readers of a spool made before: false if the folder does not
    // exist, or is empty and unmarked (a spool being made); throws
    // CSpoolRefusal when it is not a spool that may be read.
    bool OpenExisting();

    // Checks that the folder, which has no marker, holds nothing a spool
    // would not, and marks it as a spool. Throws CSpoolRefusal otherwise.
    void Adopt();

    // The messages in new/ of every destination, oldest first.
    std::vector<CSpoolEntry> ListWaiting();

    // Moves a waiting message to cur/ for delivery; false if it is gone
    // (another reader claimed it first). Throws std::runtime_error when the
    // move fails otherwise; the file stays where it was.
    bool Claim(const CSpoolEntry& entry);

    // A claimed message, read back whole. Throws CUndeliverableFile for a
    // file that is not a regular file, cannot be read, is not UTF-8, or
    // sits under a folder that cannot name a destination.
    SentMessage ReadClaimed(const CSpoolEntry& entry);

    // A waiting message, read where it is in new/ without claiming it, for
    // those who only look. Makes no folder. Nothing when it is gone (claimed
    // since it was listed); throws CUndeliverableFile as ReadClaimed does, and
    // std::runtime_error when its folders cannot be trusted.
    std::optional<SentMessage> ReadWaiting(const CSpoolEntry& entry);

    // Deletes a claimed message once it is delivered, gives it back to new/,
    // or moves it to bad/ with `reason` in a note beside it. Each throws
    // std::runtime_error when the file system refuses; the file stays
    // where it was.
    void RemoveClaimed(const CSpoolEntry& entry);
    void Unclaim(const CSpoolEntry& entry);
    void SetAside(const CSpoolEntry& entry, const std::string& reason);

    // Gives back to new/ every claimed message that has sat in cur/ longer
    // than `age` (its relay died) and returns how many.
    std::size_t ReclaimStale(std::chrono::seconds age);

    // Removes files left in tmp/ longer than `age` by writers that died and
    // returns how many.
    std::size_t RemoveStaleTemporary(std::chrono::seconds age);

    // Messages and bytes the spool holds against its bounds (the files of
    // tmp/, new/ and cur/: a file being written takes its room; the records
    // of log/ after their checkpoints), by a walk.
    std::pair<std::uint64_t, std::uint64_t> Measure();
    // Sets the count shared by every process using the spool to what a walk
    // finds (making the count when it is missing), unless this object did so
    // less than `interval` ago. Throws std::runtime_error when the count
    // cannot be made.
    void Recount(std::chrono::seconds interval = std::chrono::seconds(0));
    CSpoolCounts Count();
    // The same for each destination, by its folder relative to the spool.
    std::map<std::string, CSpoolCounts> CountByDestination();

    // The log (messaging/spool/). Segments of every destination, oldest
    // first. With `tidy` (the relay's listing), a file of log/ that is no
    // segment or checkpoint is set aside in bad/ as foreign, and a checkpoint
    // whose segment is gone is removed; what was done is in `tidied`.
    std::vector<CSegmentEntry> ListSegments(bool tidy, std::vector<CLogFileProblem>* tidied = nullptr);
    // True when a log folder listed last changed since (a segment was made
    // or removed): cheap enough to ask every few milliseconds.
    bool SegmentsChanged();
    // Opens a listed segment as OpenSegment does (the caller closes the
    // file), and its checkpoint (made with `create`).
    CSegmentOpening OpenSegmentFile(const CSegmentEntry& entry, bool forRelay);
    CCheckpoint OpenCheckpoint(const CSegmentEntry& entry, bool create);
    // True while the open segment `file` is still the one listed as `entry`
    // (not removed nor set aside since it was opened).
    bool IsCurrentSegment(const CSegmentEntry& entry, int file);
    // Removes a segment whose records are all done, then its checkpoint.
    // Throws std::runtime_error when the file system refuses.
    void RemoveSegment(const CSegmentEntry& entry);
    // Moves the file `name` of the destination's log/ whole into bad/ with
    // `reason` in a note beside it. Throws std::runtime_error on failure.
    void SetAsideLogFile(const std::string& destinationFolder, const std::string& name, const std::string& reason);
    // Copies `size` bytes from `offset` of the open segment `file` into
    // bad/<stem>.<offset>, with `reason` in a note beside it; the segment is
    // left as it is. Throws std::runtime_error on failure.
    void SetAsideStretch(const CSegmentEntry& entry, int file, std::uint64_t offset, std::uint64_t size,
                         const std::string& reason);
    // Writes `checkpoint` to say `offset` bytes and `records` records of its
    // segment are done (delivered, or set aside), and takes the `released`
    // records of `releasedBytes` done since off the shared count, as one move
    // that no recount splits. Throws std::runtime_error when the checkpoint
    // cannot be written (nothing is released then).
    void MarkDone(CCheckpoint& checkpoint, std::uint64_t offset, std::uint64_t records, std::uint64_t released,
                  std::uint64_t releasedBytes);
    // The path of a segment's file, for texts.
    std::string ShownSegment(const CSegmentEntry& entry) const;

    // What the walks and the housekeeping found wrong since the last call:
    // folders that could not be trusted, links, files that could not be moved.
    std::vector<std::string> TakeProblems();

private:
    struct CDestination {
        CDestination() = default;
        CDestination(const CDestination&) = delete;
        CDestination& operator=(const CDestination&) = delete;
        std::string shown; // its path, for texts
        CFolder self;
        CFolder tmp;
        CFolder fresh;
        CFolder claimed;
        CFolder setAside; // opened when first needed
    };

    // `interval` in the steady clock's nanoseconds.
    static std::int64_t Nanoseconds(std::chrono::nanoseconds interval) { return interval.count(); }
    // The root, made and marked when `create`; throws std::runtime_error.
    void ReadyRoot(bool create);
    // The destination's folders, opened once. Null when it does not exist and
    // `create` is false. Kept alive by whoever holds it, while Forget lets go.
    std::shared_ptr<CDestination> Destination(const std::string& relative, bool create);
    // What stores to one destination write through.
    struct CStoreDestination {
        CStoreDestination() = default;
        CStoreDestination(const CStoreDestination&) = delete;
        CStoreDestination& operator=(const CStoreDestination&) = delete;
        std::string relative;
        std::string shown; // its path, for texts
        CFolder self;
        CFolder log;
        // What self and log were when opened, to notice that the path
        // leads elsewhere now.
        dev_t selfDevice = 0;
        ino_t selfInode = 0;
        dev_t logDevice = 0;
        ino_t logInode = 0;
        std::atomic<std::int64_t> nextFolderCheck{0}; // steady clock, nanoseconds
        std::unique_ptr<CSegmentWriter> segments;  // closed before the folders
    };
    // What a store writes through: the destination's folders and the count,
    // found under a shared lock, made under the exclusive one.
    struct CStoreTarget {
        std::shared_ptr<CStoreDestination> destination;
        std::shared_ptr<CSpoolCount> count;
    };
    std::shared_ptr<CStoreDestination> MakeStoreDestination(const std::string& relative);
    // Throws std::system_error when the destination's folders reached from
    // the spool's path now are not the ones open (moved, removed, replaced).
    void CheckStoreFolders(const CStoreDestination& destination) const;
    CStoreTarget StoreTarget(const std::u16string& destination);
    // Opens the count again when another process has made it anew, checked
    // at most once a second.
    void KeepCountCurrent(CStoreTarget& target);
    // The new/ folder of a destination, opened without making anything;
    // closed when it does not exist.
    const CFolder& WaitingFolder(const std::string& relative);
    // The destination's own folder, reached from the root through checked
    // folders and named in `shown`; closed when one is missing and `create`
    // is false.
    CFolder DestinationFolder(const std::string& relative, bool create, std::string& shown) const;
    CFolder DestinationFolder(int from, const std::string& relative, bool create, std::string& shown) const;
    // Closes every folder, so that the next use opens them again (they were
    // removed, or swapped).
    void Forget();
    // The shared count, opened (or made, with a walk) when first needed, and
    // opened again when another process has made it anew; the root is open.
    const std::shared_ptr<CSpoolCount>& ReadyCount(bool keepProblems);
    // The count, for a message that moves other than by a store; null, and
    // a problem to report, when it cannot be opened (the move goes ahead).
    std::shared_ptr<CSpoolCount> CountForMoves();
    // The size of the regular file `name` of `folder`, or 0.
    static std::uint64_t SizeOf(int folder, const std::string& name);
    // A destination's log/ and bad/, opened when first needed (bad/ made).
    struct CLogFolders {
        std::string shown; // the destination's path, for texts
        CFolder self;
        CFolder log;
        CFolder setAside;
        struct timespec changed {}; // log/'s last change when it was listed
    };
    CLogFolders& LogFolders(const std::string& relative);
    int SetAsideFolder(CLogFolders& folders);
    void WriteNote(CLogFolders& folders, const std::string& name, const std::string& reason);
    // Records and bytes after the checkpoints of the segments of the log
    // folder `log`, from the headers.
    // With `counts`, records of segments a relay holds go to `held`, the
    // others to `waiting`.
    static std::pair<std::uint64_t, std::uint64_t> MeasureLog(int log, const std::vector<CFolderEntry>& found,
                                                              CSpoolCounts* counts);
    // Runs `visit` over every message folder, with `root` open.
    using CMessagesVisit = std::function<void(const std::string& destination, CMessageFolder kind, int folder,
                                              const std::vector<CFolderEntry>& entries)>;
    void Walk(CMessagesVisit visit);
    void ReserveRoom(CStoreTarget& target, std::uint64_t size);
    void StoreOnce(const std::u16string& destination, const std::string& frame);

    // The lock of concurrent stores: shared to look up what is open,
    // exclusive to open, make or forget it (and for the walks stores make).
    // Moving a spool moves none of it: a spool is moved only while unused.
    struct CStoreLock {
        CStoreLock() = default;
        CStoreLock(CStoreLock&&) noexcept {}
        CStoreLock& operator=(CStoreLock&&) noexcept { return *this; }
        std::shared_mutex mutex;
        std::atomic<std::int64_t> nextCountCheck{0}; // steady clock, nanoseconds
    };

    std::string folder;
    CSpoolLimits limits;
    CStoreLock storeLock;
    CFolder root;
    std::map<std::string, std::shared_ptr<CDestination>> destinations;
    // What stores write through, by the destination as sent: one checked once.
    std::map<std::u16string, std::shared_ptr<CStoreDestination>> storeDestinations;
    std::map<std::string, CFolder> waitingFolders; // for ReadWaiting
    std::map<std::string, CLogFolders> logFolders;
    std::vector<std::string> problems;
    std::shared_ptr<CSpoolCount> count;
    CSteadyClock steadyClock;
    std::optional<std::int64_t> lastRecount; // on steadyClock
};

// `folder` made absolute against the current folder, so that a later change
// of working folder does not move the spool, and without trailing slashes.
std::string AbsoluteFolder(std::string folder);

// The folder below the spool for `destination`; throws std::invalid_argument
// for one that is empty, or has an empty, "." or ".." segment, a NUL or a
// backslash.
std::string DestinationPath(const std::u16string& destination);

} // namespace qel::messaging

#endif
