// How one message is framed in a spool segment, so that a reader accepts
// only whole records that pass their check (little-endian):
//
//   0   4  mark "VXr1"
//   4   4  length of the body, at most maxRecordBody
//   8   4  CRC32C of bytes 4 to 8 (the length), then of the body
//   12     body: 1 byte id length, the id (ASCII); 4 bytes reply length, the
//          reply address (UTF-8); the rest the document (UTF-8)
//
// A record is written with one write() and read back whole.
#ifndef QEL_PLATFORM_MESSAGING_SPOOL_RECORDFRAME_H
#define QEL_PLATFORM_MESSAGING_SPOOL_RECORDFRAME_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qel::messaging {

inline constexpr char recordMark[4] = {'V', 'X', 'r', '1'};
inline constexpr std::size_t recordHeaderSize = 12;
// The largest message the spool takes: larger sends fail, and a record or
// an old spool file that claims more is set aside unread.
inline constexpr std::size_t maxRecordBody = std::size_t{16} << 20;
inline constexpr std::size_t maxRecordIdSize = 255;

// What a record carries, as UTF-8.
struct CRecordFields {
    std::string id;
    std::string replyAddress;
    std::string document;
};

// `fields` framed as a record, appended to `frame` (cleared first). Throws
// std::invalid_argument when the id is longer than maxRecordIdSize or the
// body larger than maxRecordBody.
void FrameRecord(std::string_view id, std::string_view replyAddress, std::string_view document,
                 std::string& frame);

// What the header at the start of `bytes` says, before the body is read.
struct CRecordHeader {
    enum class CState {
        incomplete, // fewer than recordHeaderSize bytes
        noMark,     // no record starts here
        tooLong,    // a length above maxRecordBody
        valid,
    };
    CState state = CState::incomplete;
    std::uint32_t bodyLength = 0;
    std::uint32_t crc = 0;
    std::size_t FrameSize() const { return recordHeaderSize + bodyLength; }
};
CRecordHeader ReadRecordHeader(std::string_view bytes);

// The outcome of checking a whole frame (header and body).
enum class CRecordCheck {
    valid,
    badChecksum,
    badLayout, // the checksum passes but the body does not hold an id and a reply address
};

// Checks the frame `frame` (exactly header.FrameSize() bytes) and, when it
// is valid, sets `fields`.
CRecordCheck CheckRecord(const CRecordHeader& header, std::string_view frame, CRecordFields& fields);

// The offset in `bytes`, at or after `from`, where a record mark starts, or
// npos.
std::size_t FindRecordMark(std::string_view bytes, std::size_t from);

} // namespace qel::messaging

#endif
