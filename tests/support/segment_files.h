// Spool segments for tests, laid out as the library's writer lays them out
// (<spool>/<destination>/log/<stem>.seg, framed records, the writer's lock
// held while the writer lives). spool_contents.h reads them back.
#ifndef VXMETRICS_TESTS_SEGMENT_FILES_H
#define VXMETRICS_TESTS_SEGMENT_FILES_H

#include <cstdint>
#include <string>

namespace qel::testing {

class CTestSegmentWriter {
public:
    // Makes the spool and the destination's log/ when missing (as the
    // library does), and the segment; holds the writer's lock.
    CTestSegmentWriter(const std::string& spool, const std::string& destination);
    ~CTestSegmentWriter();
    CTestSegmentWriter(const CTestSegmentWriter&) = delete;
    CTestSegmentWriter& operator=(const CTestSegmentWriter&) = delete;

    // Appends a record of `document` with the id `id` (one write); returns
    // where it starts.
    std::uint64_t Append(const std::string& document, const std::string& id);
    // Appends raw bytes.
    void AppendBytes(const std::string& bytes);
    // The writer goes: its lock is dropped.
    void Close();

    const std::string& Path() const { return path; }
    const std::string& LogFolder() const { return logFolder; }
    const std::string& Stem() const { return stem; }
    std::uint64_t Size() const { return size; }

private:
    std::string logFolder;
    std::string stem;
    std::string path;
    int file = -1;
    std::uint64_t size = 0;
};

// A framed record, as a segment holds it.
std::string RecordBytes(const std::string& document, const std::string& id);

} // namespace qel::testing

#endif
