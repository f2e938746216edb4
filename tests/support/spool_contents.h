// What a file spool's destination holds, read back for tests by a reader of
// their own (the record frame's layout, its CRC32C and the checkpoint's slots
// written out here), so that a test checks what is on disk and not what the
// library says: the records of the segments in log/, and the files of the
// older layout in new/.
#ifndef VXMETRICS_TESTS_SPOOL_CONTENTS_H
#define VXMETRICS_TESTS_SPOOL_CONTENTS_H

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace qel::testing {

// What `folder` holds (the files of a message folder of the older layout),
// sorted.
std::vector<std::filesystem::path> FilesIn(const std::filesystem::path& folder);
// The names of what `folder` holds, sorted; none when it is not there.
std::vector<std::string> FileNamesIn(const std::filesystem::path& folder);

struct CLoggedRecord {
    std::string segment; // the file name, in log/
    std::uint64_t offset = 0;
    std::string id;
    std::string replyAddress; // UTF-8
    std::string document;     // UTF-8
};

struct CLoggedSegment {
    std::string name;
    std::uint64_t size = 0;
    std::vector<CLoggedRecord> records;
    // Bytes after the last whole record that passes its check (a torn end).
    std::uint64_t tornBytes = 0;
    // Bytes in the middle that are no whole record (damage before more records).
    std::uint64_t damagedBytes = 0;
    // A writer held the segment's writer lock (byte 0) when it was read: more
    // may come.
    bool beingWritten = false;
};

// The segment file `path`, every whole record that passes its check.
CLoggedSegment ReadSegment(const std::filesystem::path& path);

// Every segment (*.seg) of `destination`/log, by name (that is, in the order
// they were opened). None when there is no log/.
std::vector<CLoggedSegment> ReadLog(const std::string& destination);

// Their records, segment by segment.
std::vector<CLoggedRecord> LoggedRecords(const std::string& destination);

// The documents of those records.
std::vector<std::string> LoggedDocuments(const std::string& destination);

// The documents `destinationFolder` (a path) holds: the files of new/, then
// the whole records of every segment in log/, in order.
std::vector<std::string> StoredDocuments(const std::string& destinationFolder);

// One waiting message: its id (the file name for the older layout) and
// its document.
struct CWaitingMessage {
    std::string id;
    std::string document;
};

// What waits in `destination`: the records of log/ past each segment's
// checkpoint, then the files of new/.
std::vector<CWaitingMessage> WaitingMessages(const std::filesystem::path& destination);

// The documents waiting in `destination`, sorted.
std::vector<std::string> WaitingDocuments(const std::filesystem::path& destination);

// The messages waiting under a whole spool `root`, every destination
// together.
std::size_t WaitingCount(const std::filesystem::path& root);

} // namespace qel::testing

#endif
