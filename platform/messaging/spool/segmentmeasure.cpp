/*
 * Counts the whole records a named segment holds past its checkpoint, and the bytes of their
 * frames, by hopping from header to header. The name and the file are checked first, then the
 * checkpoint gives the offset to start from, then the headers are read through a window that moves
 * along with that offset. An unusable file gives zeros rather than an error.
 */
#include "messaging/spool/segmentmeasure.h"

#include "messaging/spool/checkpoint.h"
#include "messaging/spool/recordframe.h"
#include "messaging/spool/segmentfiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <optional>
#include <string_view>
#include <vector>

namespace qel::messaging {

std::pair<std::uint64_t, std::uint64_t> MeasureSegment(int log, const std::string& name)
{
    std::pair<std::uint64_t, std::uint64_t> figures{0, 0};
    const std::optional<std::string> stem = StemOf(name, segmentSuffix);
    struct stat info {};
    if (!stem || fstatat(log, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode) ||
        info.st_uid != geteuid() || info.st_nlink != 1) {
        return figures;
    }
    std::uint64_t offset = 0;
    try {
        CCheckpoint checkpoint(log, *stem + checkpointSuffix, false, *stem + checkpointSuffix);
        offset = checkpoint.Read().offset;
    } catch (const std::runtime_error&) {
        // An unusable checkpoint: counted from the start, as its relay will.
    }
    // The name may have been swapped since the look above: O_NOFOLLOW makes a link fail to open,
    // O_NONBLOCK keeps a pipe from hanging the open, and the fstat below turns the pipe away.
    const int file = openat(log, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (file < 0) {
        return figures;
    }
    if (fstat(file, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(file);
        return figures;
    }
    const auto size = static_cast<std::uint64_t>(info.st_size);
    // Headers are read a window at a time; most windows hold many records.
    std::vector<char> window(std::size_t{1} << 16);
    std::uint64_t windowStart = 0;
    std::size_t windowSize = 0;
    while (offset + recordHeaderSize <= size) {
        // Refilled from `offset` when the next header is not wholly inside, so a header cut by the
        // window's end is read again whole.
        if (offset < windowStart || offset + recordHeaderSize > windowStart + windowSize) {
            ssize_t count = 0;
            do {
                count = pread(file, window.data(), window.size(), static_cast<off_t>(offset));
            } while (count < 0 && errno == EINTR);
            if (count < static_cast<ssize_t>(recordHeaderSize)) {
                break;
            }
            windowStart = offset;
            windowSize = static_cast<std::size_t>(count);
        }
        const CRecordHeader header = ReadRecordHeader(
            std::string_view(window.data() + (offset - windowStart), recordHeaderSize));
        // With frames of 40 bytes in a file of 100, the third starts at 80 but would end at 120:
        // the count stops at 2 records and 80 bytes.
        if (header.state != CRecordHeader::CState::valid || offset + header.FrameSize() > size) {
            break;
        }
        ++figures.first;
        figures.second += header.FrameSize();
        offset += header.FrameSize();
    }
    close(file);
    return figures;
}

} // namespace qel::messaging
