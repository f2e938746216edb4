/*
 * Turns a message into the bytes of a spool record and back. FrameRecord builds the whole frame in
 * memory; a reader passes the first bytes to ReadRecordHeader to learn how long the frame is, then
 * the whole frame to CheckRecord, which compares the checksum before it takes the body apart.
 */
#include "messaging/spool/recordframe.h"

#include "messaging/spool/crc32c.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace qel::messaging {

namespace {

void AppendU32(std::string& to, std::uint32_t value)
{
    const char bytes[4] = {static_cast<char>(value & 0xff), static_cast<char>((value >> 8) & 0xff),
                           static_cast<char>((value >> 16) & 0xff), static_cast<char>((value >> 24) & 0xff)};
    to.append(bytes, 4);
}

// Goes through unsigned char, since a plain char of 0x80 or more may be negative and would spread
// its sign over the higher bits. `at` needs no alignment, but four bytes must be there.
std::uint32_t ReadU32(const char* at)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(at);
    return static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
           (static_cast<std::uint32_t>(bytes[2]) << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24);
}

} // namespace

void FrameRecord(std::string_view id, std::string_view replyAddress, std::string_view document, std::string& frame)
{
    // The id's length goes into a single byte, which holds no more than 255.
    if (id.size() > maxRecordIdSize) {
        throw std::invalid_argument("a message id longer than " + std::to_string(maxRecordIdSize) + " bytes");
    }
    // An id of 3 bytes, a reply address of 5 and a document of 10 make a body of 1 + 3 + 4 + 5 +
    // 10 = 23 and a frame of 35.
    const std::size_t body = 1 + id.size() + 4 + replyAddress.size() + document.size();
    if (body > maxRecordBody || replyAddress.size() > maxRecordBody) {
        throw std::invalid_argument("the message is larger than the spool's largest (" +
                                    std::to_string(maxRecordBody) + " bytes)");
    }
    frame.clear();
    frame.reserve(recordHeaderSize + body);
    frame.append(recordMark, sizeof recordMark);
    AppendU32(frame, static_cast<std::uint32_t>(body));
    AppendU32(frame, 0); // the checksum, once the body is in
    frame.push_back(static_cast<char>(id.size()));
    frame.append(id);
    AppendU32(frame, static_cast<std::uint32_t>(replyAddress.size()));
    frame.append(replyAddress);
    frame.append(document);
    // The length is summed before the body, so that a damaged length fails the check too.
    // CheckRecord must sum the same bytes in the same order.
    std::uint32_t crc = Crc32c(frame.data() + 4, 4);
    crc = Crc32c(frame.data() + recordHeaderSize, body, crc);
    for (int byte = 0; byte < 4; ++byte) {
        frame[8 + static_cast<std::size_t>(byte)] = static_cast<char>((crc >> (8 * byte)) & 0xff);
    }
}

CRecordHeader ReadRecordHeader(std::string_view bytes)
{
    CRecordHeader header;
    // A short input is judged by the part of the mark it has: "VX", or nothing at all, may still
    // become a record, "VY" cannot.
    if (bytes.size() < recordHeaderSize) {
        const std::size_t seen = std::min(bytes.size(), sizeof recordMark);
        header.state = std::memcmp(bytes.data(), recordMark, seen) == 0 ? CRecordHeader::CState::incomplete
                                                                         : CRecordHeader::CState::noMark;
        return header;
    }
    if (std::memcmp(bytes.data(), recordMark, sizeof recordMark) != 0) {
        header.state = CRecordHeader::CState::noMark;
        return header;
    }
    header.bodyLength = ReadU32(bytes.data() + 4);
    header.crc = ReadU32(bytes.data() + 8);
    header.state = header.bodyLength > maxRecordBody ? CRecordHeader::CState::tooLong : CRecordHeader::CState::valid;
    return header;
}

CRecordCheck CheckRecord(const CRecordHeader& header, std::string_view frame, CRecordFields& fields)
{
    const std::string_view body = frame.substr(recordHeaderSize);
    std::uint32_t crc = Crc32c(frame.data() + 4, 4);
    crc = Crc32c(body.data(), body.size(), crc);
    if (crc != header.crc) {
        return CRecordCheck::badChecksum;
    }
    if (body.empty()) {
        return CRecordCheck::badLayout;
    }
    const std::size_t idSize = static_cast<unsigned char>(body[0]);
    if (body.size() < 1 + idSize + 4) {
        return CRecordCheck::badLayout;
    }
    const std::uint32_t replySize = ReadU32(body.data() + 1 + idSize);
    // In a body of 23 bytes with an id of 3 and a reply address of 5, the document starts at 1 + 3
    // + 4 + 5 = 13. Lengths that run past the body are refused before `fields` is touched, so a
    // failed check leaves it as it was.
    const std::size_t documentStart = 1 + idSize + 4 + replySize;
    if (replySize > body.size() || documentStart > body.size()) {
        return CRecordCheck::badLayout;
    }
    fields.id.assign(body.data() + 1, idSize);
    fields.replyAddress.assign(body.data() + 1 + idSize + 4, replySize);
    fields.document.assign(body.data() + documentStart, body.size() - documentStart);
    return CRecordCheck::valid;
}

std::size_t FindRecordMark(std::string_view bytes, std::size_t from)
{
    return bytes.find(std::string_view(recordMark, sizeof recordMark), from);
}

} // namespace qel::messaging
