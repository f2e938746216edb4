#include "support/segment_files.h"

#include "messaging/spool/recordframe.h"
#include "messaging/spool/segmentfiles.h"
#include "messaging/spool/spoolfolders.h"

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>

namespace qel::testing {

CTestSegmentWriter::CTestSegmentWriter(const std::string& spool, const std::string& destination)
{
    messaging::CFolder root = messaging::OpenSpoolRoot(spool, true);
    messaging::WriteSpoolMarker(root.Get(), spool);
    std::string shown = spool;
    const messaging::CFolder current = messaging::OpenTrustedPath(root.Get(), destination, true, shown);
    messaging::CFolder log =
        messaging::OpenTrustedFolder(current.Get(), messaging::logFolderName, true, shown + "/log");
    logFolder = shown + "/log";
    stem = messaging::NextSegmentStem();
    path = logFolder + "/" + stem + messaging::segmentSuffix;
    file = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (file < 0 || !messaging::LockAsWriter(file)) {
        throw std::runtime_error("cannot make the segment " + path);
    }
}

CTestSegmentWriter::~CTestSegmentWriter() { Close(); }

std::uint64_t CTestSegmentWriter::Append(const std::string& document, const std::string& id)
{
    const std::uint64_t at = size;
    AppendBytes(RecordBytes(document, id));
    return at;
}

void CTestSegmentWriter::AppendBytes(const std::string& bytes)
{
    if (write(file, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        throw std::runtime_error("cannot append to " + path);
    }
    size += bytes.size();
}

void CTestSegmentWriter::Close()
{
    if (file >= 0) {
        close(file);
        file = -1;
    }
}

std::string RecordBytes(const std::string& document, const std::string& id)
{
    std::string frame;
    messaging::FrameRecord(id, "", document, frame);
    return frame;
}

} // namespace qel::testing
