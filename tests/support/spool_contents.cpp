#include "support/spool_contents.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>

namespace qel::testing {

namespace {

namespace fs = std::filesystem;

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

std::uint64_t LittleEndian(const std::string& bytes, std::size_t at, std::size_t size)
{
    std::uint64_t value = 0;
    for (std::size_t byte = size; byte-- > 0;) {
        value = (value << 8) | static_cast<unsigned char>(bytes[at + byte]);
    }
    return value;
}

std::uint32_t U32(const std::string& bytes, std::size_t at)
{
    return static_cast<std::uint32_t>(LittleEndian(bytes, at, 4));
}

std::string Whole(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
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

// True when a process holds the writer's lock (an open file description
// lock on byte 0) of the segment `path`, or when that cannot be told.
bool WriterHolds(const fs::path& path)
{
    const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) {
        return false;
    }
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 1;
    int result = 0;
    while ((result = fcntl(file, F_OFD_GETLK, &lock)) != 0 && errno == EINTR) {
    }
    close(file);
    return result != 0 || lock.l_type != F_UNLCK;
}

// The offset a segment's checkpoint says is done: the slot of the highest
// generation.
std::uint64_t CheckpointOffset(const fs::path& checkpoint)
{
    const std::string bytes = Whole(checkpoint);
    std::uint64_t generation = 0;
    std::uint64_t offset = 0;
    for (std::size_t slot = 0; slot + 32 <= bytes.size() && slot < 64; slot += 32) {
        if (bytes.compare(slot, 4, "VXc1") == 0 && LittleEndian(bytes, slot + 8, 8) > generation) {
            generation = LittleEndian(bytes, slot + 8, 8);
            offset = LittleEndian(bytes, slot + 16, 8);
        }
    }
    return offset;
}

} // namespace

std::vector<fs::path> FilesIn(const fs::path& folder)
{
    std::vector<fs::path> files;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

std::vector<std::string> FileNamesIn(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const fs::path& file : FilesIn(folder)) {
        names.push_back(file.filename().string());
    }
    return names;
}

CLoggedSegment ReadSegment(const fs::path& path)
{
    CLoggedSegment segment;
    segment.name = path.filename().string();
    segment.beingWritten = WriterHolds(path);
    const std::string bytes = Whole(path);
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
    return segment;
}

std::vector<CLoggedSegment> ReadLog(const std::string& destination)
{
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(destination + "/log", error)) {
        const std::string name = entry.path().filename().string();
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".seg") == 0) {
            names.push_back(name);
        }
    }
    std::sort(names.begin(), names.end());
    std::vector<CLoggedSegment> segments;
    for (const std::string& name : names) {
        segments.push_back(ReadSegment(destination + "/log/" + name));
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

std::vector<std::string> StoredDocuments(const std::string& destinationFolder)
{
    std::vector<std::string> documents;
    for (const fs::path& file : FilesIn(destinationFolder + "/new")) {
        documents.push_back(Whole(file));
    }
    for (std::string& document : LoggedDocuments(destinationFolder)) {
        documents.push_back(std::move(document));
    }
    return documents;
}

std::vector<CWaitingMessage> WaitingMessages(const fs::path& destination)
{
    std::vector<CWaitingMessage> waiting;
    for (CLoggedSegment& segment : ReadLog(destination.string())) {
        fs::path checkpoint = destination / "log" / segment.name;
        checkpoint.replace_extension(".pos");
        const std::uint64_t done = CheckpointOffset(checkpoint);
        for (CLoggedRecord& record : segment.records) {
            if (record.offset >= done) {
                waiting.push_back(CWaitingMessage{std::move(record.id), std::move(record.document)});
            }
        }
    }
    for (const fs::path& file : FilesIn(destination / "new")) {
        waiting.push_back(CWaitingMessage{file.filename().string(), Whole(file)});
    }
    return waiting;
}

std::vector<std::string> WaitingDocuments(const fs::path& destination)
{
    std::vector<std::string> documents;
    for (CWaitingMessage& message : WaitingMessages(destination)) {
        documents.push_back(std::move(message.document));
    }
    std::sort(documents.begin(), documents.end());
    return documents;
}

std::size_t WaitingCount(const fs::path& root)
{
    std::vector<fs::path> destinations;
    std::error_code error;
    for (auto entry = fs::recursive_directory_iterator(root, error);
         !error && entry != fs::recursive_directory_iterator(); entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        if (entry->is_directory() && (name == "log" || name == "new")) {
            destinations.push_back(entry->path().parent_path());
        }
    }
    std::sort(destinations.begin(), destinations.end());
    destinations.erase(std::unique(destinations.begin(), destinations.end()), destinations.end());
    std::size_t count = 0;
    for (const fs::path& destination : destinations) {
        count += WaitingMessages(destination).size();
    }
    return count;
}

} // namespace qel::testing
