// What waits in a destination folder of a file spool, read the simple way
// for the tests' checks: the documents of the records in log/ past each
// segment's checkpoint, and the files of the older layout in new/. Frames
// are taken as they are (the library's own reader checks them).
#ifndef VXMETRICS_TESTS_SPOOL_CONTENTS_H
#define VXMETRICS_TESTS_SPOOL_CONTENTS_H

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace qel::testing {

namespace spoolcontents {

inline std::string Whole(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::uint64_t LittleEndian(const std::string& bytes, std::size_t at, std::size_t size)
{
    std::uint64_t value = 0;
    for (std::size_t byte = size; byte-- > 0;) {
        value = (value << 8) | static_cast<unsigned char>(bytes[at + byte]);
    }
    return value;
}

// The offset a segment's checkpoint says is done: the slot of the highest
// generation.
inline std::uint64_t CheckpointOffset(const std::filesystem::path& checkpoint)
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

} // namespace spoolcontents

// One waiting message: its id (the file name for the older layout) and
// its document.
struct CWaitingMessage {
    std::string id;
    std::string document;
};

inline std::vector<CWaitingMessage> WaitingMessages(const std::filesystem::path& destination)
{
    using namespace spoolcontents;
    std::vector<CWaitingMessage> waiting;
    std::error_code error;
    std::vector<std::filesystem::path> segments;
    for (const auto& entry : std::filesystem::directory_iterator(destination / "log", error)) {
        if (entry.path().extension() == ".seg") {
            segments.push_back(entry.path());
        }
    }
    std::sort(segments.begin(), segments.end());
    for (const std::filesystem::path& segment : segments) {
        const std::string bytes = Whole(segment);
        std::filesystem::path checkpoint = segment;
        checkpoint.replace_extension(".pos");
        std::size_t at = static_cast<std::size_t>(CheckpointOffset(checkpoint));
        while (at + 12 <= bytes.size() && bytes.compare(at, 4, "VXr1") == 0) {
            const std::size_t body = static_cast<std::size_t>(LittleEndian(bytes, at + 4, 4));
            if (at + 12 + body > bytes.size()) {
                break;
            }
            const std::size_t idSize = static_cast<unsigned char>(bytes[at + 12]);
            const std::size_t replySize = static_cast<std::size_t>(LittleEndian(bytes, at + 13 + idSize, 4));
            const std::size_t document = at + 12 + 1 + idSize + 4 + replySize;
            waiting.push_back(
                CWaitingMessage{bytes.substr(at + 13, idSize), bytes.substr(document, at + 12 + body - document)});
            at += 12 + body;
        }
    }
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(destination / "new", error)) {
        files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    for (const std::filesystem::path& file : files) {
        waiting.push_back(CWaitingMessage{file.filename().string(), Whole(file)});
    }
    return waiting;
}

// The documents waiting in `destination`, sorted.
inline std::vector<std::string> WaitingDocuments(const std::filesystem::path& destination)
{
    std::vector<std::string> documents;
    for (CWaitingMessage& message : WaitingMessages(destination)) {
        documents.push_back(std::move(message.document));
    }
    std::sort(documents.begin(), documents.end());
    return documents;
}

// The messages waiting under a whole spool `root`, every destination
// together.
inline std::size_t WaitingCount(const std::filesystem::path& root)
{
    std::vector<std::filesystem::path> destinations;
    std::error_code error;
    for (auto entry = std::filesystem::recursive_directory_iterator(root, error);
         !error && entry != std::filesystem::recursive_directory_iterator(); entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        if (entry->is_directory() && (name == "log" || name == "new")) {
            destinations.push_back(entry->path().parent_path());
        }
    }
    std::sort(destinations.begin(), destinations.end());
    destinations.erase(std::unique(destinations.begin(), destinations.end()), destinations.end());
    std::size_t count = 0;
    for (const std::filesystem::path& destination : destinations) {
        count += WaitingMessages(destination).size();
    }
    return count;
}

} // namespace qel::testing

#endif
