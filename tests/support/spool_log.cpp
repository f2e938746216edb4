#include "support/spool_log.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace qel::testing {

namespace {

std::uint32_t Crc32c(const char* data, std::size_t size, std::uint32_t crc)
{
    crc = ~crc;
    for (std::size_t index = 0; index < size; ++index) {
        crc ^= static_cast<unsigned char>(data[index]);
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc >> 1) ^ (0x82f63b78u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

std::uint32_t U32(const std::string& bytes, std::size_t at)
{
    std::uint32_t value = 0;
    for (int byte = 3; byte >= 0; --byte) {
        value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(byte)]);
    }
    return value;
}

// The whole record at `at`, if one starts there.
bool RecordAt(const std::string& bytes, std::size_t at, CLoggedRecord& record, std::size_t& size)
{
    if (bytes.size() - at < 12 || bytes.compare(at, 4, "VXr1") != 0) {
        return false;
    }
    const std::uint32_t length = U32(bytes, at + 4);
    if (length > (16u << 20) || bytes.size() - at - 12 < length || length < 5) {
        return false;
    }
    if (Crc32c(bytes.data() + at + 12, length, Crc32c(bytes.data() + at + 4, 4, 0)) != U32(bytes, at + 8)) {
        return false;
    }
    const std::size_t body = at + 12;
    const std::size_t idSize = static_cast<unsigned char>(bytes[body]);
    if (1 + idSize + 4 > length) {
        return false;
    }
    const std::uint32_t replySize = U32(bytes, body + 1 + idSize);
    if (1 + idSize + 4 + static_cast<std::size_t>(replySize) > length) {
        return false;
    }
    record.offset = at;
    record.id = bytes.substr(body + 1, idSize);
    record.replyAddress = bytes.substr(body + 1 + idSize + 4, replySize);
    const std::size_t document = body + 1 + idSize + 4 + replySize;
    record.document = bytes.substr(document, body + length - document);
    size = 12 + length;
    return true;
}

} // namespace

std::vector<CLoggedSegment> ReadLog(const std::string& destination)
{
    std::vector<CLoggedSegment> segments;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(destination + "/log", error)) {
        const std::string name = entry.path().filename().string();
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".seg") == 0) {
            segments.push_back(CLoggedSegment{name, 0, {}, 0, 0});
        }
    }
    std::sort(segments.begin(), segments.end(),
              [](const CLoggedSegment& a, const CLoggedSegment& b) { return a.name < b.name; });
    for (CLoggedSegment& segment : segments) {
        std::ifstream in(destination + "/log/" + segment.name, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        segment.size = bytes.size();
        std::size_t at = 0;
        std::size_t skipped = 0;
        while (at < bytes.size()) {
            CLoggedRecord record;
            std::size_t size = 0;
            if (RecordAt(bytes, at, record, size)) {
                segment.damagedBytes += skipped;
                skipped = 0;
                record.segment = segment.name;
                segment.records.push_back(std::move(record));
                at += size;
            } else {
                ++skipped;
                ++at;
            }
        }
        segment.tornBytes = skipped;
    }
    return segments;
}

std::vector<CLoggedRecord> LoggedRecords(const std::string& destination)
{
    std::vector<CLoggedRecord> records;
    for (CLoggedSegment& segment : ReadLog(destination)) {
        for (CLoggedRecord& record : segment.records) {
            records.push_back(std::move(record));
        }
    }
    return records;
}

std::vector<std::string> LoggedDocuments(const std::string& destination)
{
    std::vector<std::string> documents;
    for (CLoggedRecord& record : LoggedRecords(destination)) {
        documents.push_back(std::move(record.document));
    }
    return documents;
}

} // namespace qel::testing
