// The records a spool destination's log/ holds, read back for tests by a
// reader of their own (the frame's layout and its CRC32C written out here),
// so that a test checks what is on disk and not what the library says.
#ifndef VXMETRICS_TESTS_SPOOL_LOG_H
#define VXMETRICS_TESTS_SPOOL_LOG_H

#include <cstdint>
#include <string>
#include <vector>

namespace qel::testing {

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
};

// Every segment (*.seg) of `destination`/log, by name (that is, in the order
// they were opened). None when there is no log/.
std::vector<CLoggedSegment> ReadLog(const std::string& destination);

// Their records, segment by segment.
std::vector<CLoggedRecord> LoggedRecords(const std::string& destination);

// The documents of those records.
std::vector<std::string> LoggedDocuments(const std::string& destination);

} // namespace qel::testing

#endif
