// The segment one process appends a destination's records to
// (<destination>/log/<stem>.seg, segmentfiles.h), for any number of its
// threads at once.
//
// Each record goes in with one write() on a descriptor opened O_APPEND, so
// that records of concurrent senders never mix and a reader only ever finds
// whole records, or a torn one at the end. The writer's lock is held from
// the open to the close. A write that fails or comes up short closes the
// segment for good: its torn end is the reader's to set aside, and the next
// record opens a fresh segment. Records written before stay whole.
//
// With `fsync`, Append returns once its record is on stable storage:
// concurrent senders share one fdatasync (the first to wait syncs for all
// that were written by then, the others wait for it). A failed fdatasync is
// never tried again on the same file nor taken as success: every send
// waiting for it, and every later one on that segment, fails with its
// reason, and the segment is closed for good.
//
// A segment is closed once it holds `maxBytes` or is `maxAge` old (checked
// at the next record), by Close, with the writer, and in the child of a
// fork (the child's copy of the descriptor is closed, the parent's lock and
// segment stay the parent's).
#ifndef QEL_PLATFORM_MESSAGING_SPOOL_SEGMENTWRITER_H
#define QEL_PLATFORM_MESSAGING_SPOOL_SEGMENTWRITER_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <stdexcept>
#include <string>

namespace qel::messaging {

struct CSegmentPolicy {
    std::uint64_t maxBytes = std::uint64_t{16} << 20;
    std::chrono::nanoseconds maxAge = std::chrono::seconds(10);
    bool fsync = false;
};

// A record that could not be stored, and what became of it.
class CSegmentFailure : public std::runtime_error {
public:
    enum class CKind {
        notWritten,  // nothing, or a torn part that no reader takes
        notSynced,   // whole in the segment, but its fdatasync failed: it may yet be delivered
    };
    CSegmentFailure(const std::string& what, CKind kind) : std::runtime_error(what), kind(kind) {}
    CKind kind;
};

// The calls records are written and synced with, the system's unless a test
// puts failing ones in their place (before any segment is written).
struct CSegmentCalls {
    long (*write)(int file, const void* data, std::size_t size);
    int (*fdatasync)(int file);
    // Runs once a segment is made and before its writer's lock is taken:
    // where a reader may meet it unlocked.
    void (*created)(int file) = nullptr;
};
CSegmentCalls& SegmentCalls();

class CSegmentWriter {
public:
    // Segments are made in the open folder `log`, shown as `shownLog` in
    // texts; the folder must outlive the writer.
    CSegmentWriter(int log, std::string shownLog, CSegmentPolicy policy);
    ~CSegmentWriter();
    CSegmentWriter(const CSegmentWriter&) = delete;
    CSegmentWriter& operator=(const CSegmentWriter&) = delete;

    // Appends one framed record (recordframe.h). `beforeOpen` runs, under
    // the writer's exclusive lock, before a segment is opened (the caller
    // checks there that its folders are still the spool's, and throws to
    // refuse). Throws CSegmentFailure naming the segment and the cause.
    void Append(const std::string& frame, const std::function<void()>& beforeOpen);

    // Closes the open segment, if any; the next Append opens a fresh one.
    void Close();

    // Closes the open segment if its file was removed (by hand: a reader
    // removes a segment only once its writer is gone); true then. Records
    // written since the removal went with the file. One fstat: for now and
    // then, not for every record (it costs more than the write).
    bool CloseIfRemoved();

    // The name of the open segment (for tests and texts); empty when none.
    std::string OpenName();

private:
    struct CSegment;
    // Appends to the open segment when there is one that takes more; false
    // when one must be opened first.
    bool TryAppend(const std::string& frame);

    int log;
    std::string shownLog;
    CSegmentPolicy policy;
    // Shared while a record is appended, exclusive to open or close.
    std::shared_mutex mutex;
    std::unique_ptr<CSegment> current;
};

} // namespace qel::messaging

#endif
