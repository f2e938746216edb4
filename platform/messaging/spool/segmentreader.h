// Reads a spool segment from an offset on, record by record, through one
// bounded buffer filled by large reads (never the whole segment in memory,
// never one read per record). What it yields, in the order of the file:
// - a whole record whose mark, length and checksum pass;
// - a damaged stretch, with its reason, from a record that fails up to the
//   next mark that starts a valid record (or the end of a final segment);
// - "wait": what follows is not whole yet and the writer still runs, so it
//   may still come (read again later: nothing is taken from the buffer);
// - "end": the writer is gone and everything up to the end was yielded.
// A failing record at the tail of a segment whose writer still runs is only
// waited for; once more bytes follow it, or its writer is gone, it is damage.
#ifndef QEL_PLATFORM_MESSAGING_SPOOL_SEGMENTREADER_H
#define QEL_PLATFORM_MESSAGING_SPOOL_SEGMENTREADER_H

#include "messaging/spool/recordframe.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qel::messaging {

// Why a stretch of a segment is set aside.
enum class CSegmentDamage {
    badChecksum, // a record whose checksum fails
    badLayout,   // a record whose body holds no id and reply address
    noMark,      // bytes that do not start with a record's mark
    tooLong,     // a record claiming a body above maxRecordBody
    cutShort,    // a record whose length runs past the next whole record
    tornTail,    // a record cut short at the end of a segment whose writer is gone
};

// The reason as a clause for a note in bad/ ("its checksum fails").
const char* SegmentDamageText(CSegmentDamage damage);

struct CSegmentItem {
    enum class CKind { record, damage, wait, end };
    CKind kind = CKind::end;
    std::uint64_t offset = 0; // where the record or the stretch starts
    std::uint64_t size = 0;   // its bytes (a record: its whole frame)
    CRecordFields fields;     // a record's
    CSegmentDamage damage = CSegmentDamage::badChecksum;
};

// The result of opening a segment file.
struct CSegmentOpening {
    enum class CState {
        opened,
        gone,    // no such file (removed since it was listed)
        refused, // not a segment that may be read: see `reason`
    };
    CState state = CState::gone;
    int file = -1;               // when opened: the caller's to close
    std::string reason;          // when refused, a clause ("it is a symbolic link")
    struct stat info {};         // when opened: what fstat says
};

// Opens the segment `name` of the log folder `folder` to read, with
// `forRelay` for reading and writing (the relay's lock is a write lock).
// fstatat (never following a link) comes first: anything but a regular file
// of this user with one link is refused before it is opened, and the file
// opened must be the one looked at. Throws std::runtime_error for other
// failures, naming `shown`.
CSegmentOpening OpenSegment(int folder, const std::string& name, bool forRelay, const std::string& shown);

class CSegmentReader {
public:
    // Reads the open segment `file` (not owned) from `offset` on.
    CSegmentReader(int file, std::uint64_t offset, std::string shown);

    // The next item. Throws std::runtime_error when the file cannot be read.
    CSegmentItem Next();

    // Where the next item starts.
    std::uint64_t Offset() const { return offset; }

    // True when the writer's lock is free: nothing more will be appended.
    // Once seen, remembered.
    bool WriterGone();

    // Only for tests and tools that know the writer is gone: skip the check.
    void AssumeWriterGone() { writerGone = true; }

private:
    // Makes the bytes [at, at + wanted) present in the buffer as far as the
    // file holds them, keeping nothing before `at`; returns how many bytes
    // from `at` are present (more than `wanted` when a read brought more).
    std::size_t Have(std::uint64_t at, std::size_t wanted);
    const char* At(std::uint64_t at) const { return buffer.data() + (at - bufferStart); }
    // True when a valid record starts at `at` (its whole frame present). Sets
    // `incompleteAtTail` when a record may be starting there but is not
    // whole yet.
    bool ValidRecordAt(std::uint64_t at, bool& incompleteAtTail);
    // One pass of Next, knowing whether the writer was gone before it read:
    // false when it would wait.
    bool Step(bool final, CSegmentItem& item);
    // The damaged stretch from `start`, whose first frame failed as `why`;
    // false when it cannot be told yet (the writer runs, no record follows).
    bool Damage(std::uint64_t start, CSegmentDamage why, bool final, CSegmentItem& item);

    int file;
    std::uint64_t offset;
    std::string shown;
    std::vector<char> buffer;
    std::uint64_t bufferStart = 0;
    std::size_t bufferSize = 0;
    bool writerGone = false;
    CRecordFields scratch;
};

// Records and bytes from `offset` to the end of the open segment `file`,
// found by hopping from header to header (no body is read or checked). What
// does not hop is counted as one record of the bytes left.
struct CSegmentMeasure {
    std::uint64_t records = 0;
    std::uint64_t bytes = 0;
};
CSegmentMeasure MeasureSegment(int file, std::uint64_t offset, std::uint64_t size);

} // namespace qel::messaging

#endif
