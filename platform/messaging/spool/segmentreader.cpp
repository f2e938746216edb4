/*
 * Opens segments and reads them record by record, also while a writer still appends to them. Next
 * calls Step, which brings bytes into the buffer through Have, checks the record at `offset` and,
 * when it fails, lets Damage look for the next place where reading can go on. `offset` moves only
 * when a record or a damaged stretch is handed out, so a wait can be followed by another Next.
 * What counts as torn depends on whether the writer is gone, which WriterGone settles by taking
 * its lock. MeasureSegment stands apart and counts from the headers alone.
 */
#include "messaging/spool/segmentreader.h"

#include "messaging/spool/segmentfiles.h"
#include "messaging/spool/spoolfolders.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace qel::messaging {

namespace {

// The buffer's usual size: reads this large cost little per record and keep
// the relay's memory small; a larger record grows it for as long as needed.
constexpr std::size_t readChunk = std::size_t{1} << 20;
// The least a buffer is made, for a segment that holds less than a chunk.
constexpr std::size_t smallestChunk = std::size_t{16} << 10;
constexpr std::size_t measureWindow = std::size_t{64} << 10;

// Retries only an interrupted read: fewer bytes than asked for, or 0 at the end of the file, go
// back to the caller, which must allow for both.
ssize_t ReadAt(int file, char* into, std::size_t size, std::uint64_t at)
{
    ssize_t got = 0;
    do {
        got = pread(file, into, size, static_cast<off_t>(at));
    } while (got < 0 && errno == EINTR);
    return got;
}

} // namespace

const char* SegmentDamageText(CSegmentDamage damage)
{
    switch (damage) {
    case CSegmentDamage::badChecksum:
        return "a record fails its checksum";
    case CSegmentDamage::badLayout:
        return "a record passes its checksum but holds no id and reply address";
    case CSegmentDamage::noMark:
        return "bytes that do not start with a record mark";
    case CSegmentDamage::tooLong:
        return "a record claims a body larger than the largest message (16 MiB)";
    case CSegmentDamage::cutShort:
        return "a record is cut short by the next one";
    case CSegmentDamage::tornTail:
        return "a record is torn at the end of the segment (its writer stopped while writing it)";
    }
    return "damaged";
}

// Looks at the name, opens it, then compares the two, so that the file checked is the file opened.
// A file that has gone or is refused is told by the state; other failures throw. In the opened
// state the caller holds the descriptor and has to close it. With `forRelay` the file is opened
// for writing too, which the relay's write lock needs.
CSegmentOpening OpenSegment(int folder, const std::string& name, bool forRelay, const std::string& shown)
{
    CSegmentOpening opening;
    for (int attempt = 0; attempt < 3; ++attempt) {
        struct stat info {};
        if (fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) {
                opening.state = CSegmentOpening::CState::gone;
                return opening;
            }
            throw std::runtime_error("cannot look at " + SystemError(shown, errno));
        }
        const auto refuse = [&](const std::string& reason) {
            opening.state = CSegmentOpening::CState::refused;
            opening.reason = reason;
            return opening;
        };
        if (S_ISLNK(info.st_mode)) {
            return refuse("it is a symbolic link, not a segment");
        }
        if (!S_ISREG(info.st_mode)) {
            return refuse("it is not a regular file");
        }
        if (info.st_uid != geteuid()) {
            return refuse("it belongs to another user");
        }
        // Has to come before the test for exactly one link, which would report a segment removed
        // in the normal way as refused.
        if (info.st_nlink == 0) {
            // Removed while it was looked at (another relay finished it).
            opening.state = CSegmentOpening::CState::gone;
            return opening;
        }
        if (info.st_nlink != 1) {
            return refuse("it has " + std::to_string(info.st_nlink) + " links (a file linked from elsewhere)");
        }
        const int flags = (forRelay ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
        const int file = openat(folder, name.c_str(), flags);
        if (file < 0) {
            if (errno == ENOENT) {
                opening.state = CSegmentOpening::CState::gone;
                return opening;
            }
            if (errno == ELOOP) {
                return refuse("it is a symbolic link, not a segment");
            }
            throw std::runtime_error("cannot open " + SystemError(shown, errno));
        }
        struct stat opened {};
        if (fstat(file, &opened) != 0) {
            // Kept before close, which may change errno.
            const int error = errno;
            close(file);
            throw std::runtime_error("cannot look at " + SystemError(shown, error));
        }
        // Device and inode together name one file: if they match, the checks made on the name hold
        // for the descriptor. `info` is taken from the descriptor, so its size is the one at
        // opening.
        if (opened.st_dev == info.st_dev && opened.st_ino == info.st_ino) {
            opening.state = CSegmentOpening::CState::opened;
            opening.file = file;
            opening.info = opened;
            return opening;
        }
        close(file); // replaced between the look and the open: look again
    }
    opening.state = CSegmentOpening::CState::refused;
    opening.reason = "it keeps being replaced while it is opened";
    return opening;
}

// Reading starts at `from`, which should be where a record starts: anywhere else the bytes up to
// the next whole record come out as damage.
CSegmentReader::CSegmentReader(int segment, std::uint64_t from, std::string shownPath)
    : file(segment), offset(from), shown(std::move(shownPath)), bufferStart(from)
{
}

// Asking has an effect: a true answer means that this reader now holds the lock on byte 0 and no
// writer can take it. The answer is kept, since the lock stays while `file` is open.
bool CSegmentReader::WriterGone()
{
    if (!writerGone) {
        writerGone = SealAgainstWriters(file);
    }
    return writerGone;
}

// Makes the bytes from `at` on available in the buffer and returns how many there are: more than
// `wanted` when the buffer happens to hold them, fewer only at the present end of the file. It may
// move or reallocate the buffer, so a view taken before a call must not be used after it.
std::size_t CSegmentReader::Have(std::uint64_t at, std::size_t wanted)
{
    // Outside what is held, either way, the buffer starts afresh. Going back happens when Damage
    // has searched ahead on a live segment without a result and the next Step returns to `offset`.
    if (at < bufferStart || at > bufferStart + bufferSize) {
        bufferStart = at;
        bufferSize = 0;
    } else if (at > bufferStart) {
        // With 100 bytes held from 1000 on and `at` 1040, 60 are left: 12 wanted are answered
        // without a read, while for 80 the 60 move to the front and the rest is read behind them.
        const std::size_t drop = static_cast<std::size_t>(at - bufferStart);
        if (bufferSize - drop >= wanted) {
            return bufferSize - drop;
        }
        std::memmove(buffer.data(), buffer.data() + drop, bufferSize - drop);
        bufferSize -= drop;
        bufferStart = at;
    } else if (bufferSize >= wanted) {
        return bufferSize;
    }
    // Only when the bytes still held fit in a chunk, or the resize would cut off unread ones.
    if (buffer.size() > readChunk && bufferSize <= readChunk && wanted <= readChunk) {
        buffer.resize(readChunk); // a large record passed: give its room back
        buffer.shrink_to_fit();
    }
    if (buffer.size() < std::max(readChunk, wanted)) {
        // As large as what the segment holds from here, up to a chunk: a
        // relay holding many small segments holds little memory for them.
        std::size_t size = readChunk;
        struct stat info {};
        if (fstat(file, &info) == 0 && static_cast<std::uint64_t>(info.st_size) < bufferStart + readChunk) {
            const std::uint64_t left =
                static_cast<std::uint64_t>(info.st_size) > bufferStart ? info.st_size - bufferStart : 0;
            size = std::max(smallestChunk, static_cast<std::size_t>(left) + recordHeaderSize);
        }
        // The buffer must have room for `wanted`: without it the loop below would ask for 0 bytes
        // and take the answer for the end of the file.
        size = std::max(size, wanted);
        if (buffer.size() < size) {
            buffer.resize(size);
        }
    }
    while (bufferSize < wanted) {
        const ssize_t got = ReadAt(file, buffer.data() + bufferSize, buffer.size() - bufferSize, bufferStart + bufferSize);
        if (got < 0) {
            throw std::runtime_error("cannot read " + SystemError(shown, errno));
        }
        if (got == 0) {
            break;
        }
        bufferSize += static_cast<std::size_t>(got);
    }
    return bufferSize;
}

// Hands out the next record or damaged stretch, `wait` when a live segment has nothing ready, or
// `end`. The last two leave `offset` where it is.
CSegmentItem CSegmentReader::Next()
{
    CSegmentItem item;
    while (true) {
        // Whether the writer was gone is known before the bytes are read, so
        // that nothing it appended before it went is taken for a torn tail.
        const bool final = writerGone;
        item = CSegmentItem();
        item.offset = offset;
        if (Step(final, item)) {
            return item;
        }
        // Once the writer is found gone, the bytes are read a second time, now as final. If it
        // left 5 bytes of a header, the first pass decides nothing, the second reports a torn tail
        // of 5 bytes, and the following call gives `end`.
        if (final || !WriterGone()) {
            item = CSegmentItem();
            item.kind = CSegmentItem::CKind::wait;
            item.offset = offset;
            return item;
        }
    }
}

// Tries to settle what is at `offset`. False means that it cannot be told yet, which happens only
// when `final` is false: the bytes there may still grow into a record.
bool CSegmentReader::Step(bool final, CSegmentItem& item)
{
    std::size_t have = Have(offset, recordHeaderSize);
    if (have == 0) {
        if (!final) {
            return false;
        }
        item.kind = CSegmentItem::CKind::end;
        buffer = std::vector<char>(); // nothing more to read
        bufferSize = 0;
        bufferStart = offset;
        return true;
    }
    const CRecordHeader header = ReadRecordHeader(std::string_view(At(offset), std::min(have, recordHeaderSize)));
    switch (header.state) {
    case CRecordHeader::CState::incomplete:
        return final && Damage(offset, CSegmentDamage::tornTail, final, item);
    case CRecordHeader::CState::noMark:
        return Damage(offset, CSegmentDamage::noMark, final, item);
    case CRecordHeader::CState::tooLong:
        return Damage(offset, CSegmentDamage::tooLong, final, item);
    case CRecordHeader::CState::valid:
        break;
    }
    const std::size_t frame = header.FrameSize();
    // May move the buffer, which is why the view for the check is made anew from `offset`.
    have = Have(offset, frame);
    if (have < frame) {
        return final && Damage(offset, CSegmentDamage::tornTail, final, item);
    }
    const CRecordCheck check = CheckRecord(header, std::string_view(At(offset), frame), item.fields);
    if (check == CRecordCheck::valid) {
        item.kind = CSegmentItem::CKind::record;
        item.size = frame;
        offset += frame;
        return true;
    }
    // Asks for one byte past the frame to see whether anything follows. If so, the writer has gone
    // on to the next record and this one has failed for good.
    if (!final && Have(offset, frame + 1) == frame) {
        return false; // failing at the tail of a live segment: not yet
    }
    return Damage(offset, check == CRecordCheck::badChecksum ? CSegmentDamage::badChecksum : CSegmentDamage::badLayout,
                  final, item);
}

// A trial read that leaves `offset` alone and decodes into `scratch`, so the item being built is
// not touched. `incompleteAtTail` tells a candidate that runs past the present end from one that
// is plainly no record.
bool CSegmentReader::ValidRecordAt(std::uint64_t at, bool& incompleteAtTail)
{
    incompleteAtTail = false;
    std::size_t have = Have(at, recordHeaderSize);
    const CRecordHeader header = ReadRecordHeader(std::string_view(At(at), std::min(have, recordHeaderSize)));
    if (header.state == CRecordHeader::CState::incomplete) {
        incompleteAtTail = true;
        return false;
    }
    if (header.state != CRecordHeader::CState::valid) {
        return false;
    }
    const std::size_t frame = header.FrameSize();
    have = Have(at, frame);
    if (have < frame) {
        incompleteAtTail = true;
        return false;
    }
    return CheckRecord(header, std::string_view(At(at), frame), scratch) == CRecordCheck::valid;
}

// Finds how far the bad bytes from `start` reach and reports them as one stretch. A mark alone
// does not end it, as those four bytes may occur in any text: a whole valid record must follow, or
// on a live segment one that may still be completed.
bool CSegmentReader::Damage(std::uint64_t start, CSegmentDamage why, bool final, CSegmentItem& item)
{
    const std::string_view mark(recordMark, sizeof recordMark);
    std::uint64_t at = start + 1;
    while (true) {
        const std::size_t have = Have(at, sizeof recordMark);
        if (have < sizeof recordMark) {
            if (!final) {
                return false; // a record may yet start in what is to come
            }
            item.kind = CSegmentItem::CKind::damage;
            // Fewer than four bytes cannot hold a mark, so they join the stretch: from 100, with 3
            // bytes left at 130, it is 33 long and reading goes on at 133, the end.
            item.size = at + have - start;
            item.damage = why;
            offset = start + item.size;
            return true;
        }
        const std::size_t found = std::string_view(At(at), have).find(mark);
        if (found == std::string_view::npos) {
            // Of 1000 bytes without a mark 997 are passed, and the last 3 are looked at again with
            // what follows. At least four are held here, so the search always moves on.
            at += have - (sizeof recordMark - 1); // a mark may straddle the end of what is read
            continue;
        }
        const std::uint64_t candidate = at + found;
        bool incomplete = false;
        const bool valid = ValidRecordAt(candidate, incomplete);
        if (valid || (incomplete && !final)) {
            // The stretch ends where a whole record starts, or where one
            // may still be being written: what is before it failed for good.
            item.kind = CSegmentItem::CKind::damage;
            item.size = candidate - start;
            // A torn tail is by definition last; with a record after it, the stretch was cut short
            // instead.
            item.damage = why == CSegmentDamage::tornTail ? CSegmentDamage::cutShort : why;
            offset = candidate;
            return true;
        }
        at = candidate + 1;
    }
}

// Counts all bytes from `offset` to `size`, damaged ones included, and takes whatever follows the
// first bad header as one more record. With frames of 40 bytes and a size of 100, the third header
// at 80 is counted though its body is torn: 3 records and 100 bytes.
CSegmentMeasure MeasureSegment(int file, std::uint64_t offset, std::uint64_t size)
{
    CSegmentMeasure measure;
    if (offset >= size) {
        return measure;
    }
    measure.bytes = size - offset;
    std::vector<char> window(measureWindow);
    std::uint64_t windowStart = 0;
    std::size_t windowSize = 0;
    std::uint64_t at = offset;
    while (at < size) {
        if (at < windowStart || at + recordHeaderSize > windowStart + windowSize) {
            const ssize_t got = ReadAt(file, window.data(), window.size(), at);
            windowStart = at;
            // A failed read leaves an empty window, which reads as an incomplete header below: the
            // rest counts as one record and the loop ends.
            windowSize = got > 0 ? static_cast<std::size_t>(got) : 0;
        }
        const std::size_t present = static_cast<std::size_t>(windowStart + windowSize - at);
        const CRecordHeader header = ReadRecordHeader(
            std::string_view(window.data() + (at - windowStart), std::min(present, recordHeaderSize)));
        ++measure.records;
        if (header.state != CRecordHeader::CState::valid) {
            break; // the rest, whatever it holds, as one
        }
        at += header.FrameSize();
    }
    return measure;
}

} // namespace qel::messaging
