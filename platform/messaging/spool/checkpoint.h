// How far a relay got in a segment: <stem>.pos in the segment's folder, two
// 32-byte slots that are written in turn, each
//
//   0   4  mark "VXc1"
//   4   4  CRC32C of bytes 8 to 32
//   8   8  generation
//   16  8  offset: the bytes of the segment done (delivered, or set aside)
//   24  8  records done
//
// (little-endian). An update writes the older slot with the next
// generation, so a crash or a torn write leaves the previous checkpoint or
// the new one, never neither; reading takes the valid slot of the highest
// generation.
#ifndef QEL_PLATFORM_MESSAGING_SPOOL_CHECKPOINT_H
#define QEL_PLATFORM_MESSAGING_SPOOL_CHECKPOINT_H

#include <cstdint>
#include <string>

namespace qel::messaging {

struct CCheckpointState {
    std::uint64_t generation = 0; // 0: none written yet
    std::uint64_t offset = 0;
    std::uint64_t records = 0;
};

class CCheckpoint {
public:
    CCheckpoint() = default;
    // Opens (with `create`, makes, private) the checkpoint `name` of the
    // folder `folder`, never through a link; shows it as `shown` in errors.
    // A checkpoint that is missing and not to be made is closed: Read gives
    // the start of the segment. Throws std::runtime_error when it cannot be
    // opened or is not a private regular file.
    CCheckpoint(int folder, const std::string& name, bool create, std::string shown);
    ~CCheckpoint();
    CCheckpoint(CCheckpoint&& other) noexcept;
    CCheckpoint& operator=(CCheckpoint&& other) noexcept;
    CCheckpoint(const CCheckpoint&) = delete;
    CCheckpoint& operator=(const CCheckpoint&) = delete;

    bool IsOpen() const { return file >= 0; }
    // The latest whole checkpoint; the start when there is none.
    CCheckpointState Read();
    // Records `offset` and `records` as done. Throws std::runtime_error when
    // the write fails (the last checkpoint stays).
    void Write(std::uint64_t offset, std::uint64_t records);

private:
    int file = -1;
    std::string shown;
    CCheckpointState last;
    bool read = false;
};

} // namespace qel::messaging

#endif
