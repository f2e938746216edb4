// What a send to file: does when the disk fails under it, on the real file
// system with the failure put in the place of the write or the sync (a short
// write, ENOSPC, EIO, a failed fdatasync): the send fails with the spool's
// folder and the cause, every record stored before stays whole, the failed
// segment is closed for good, and the spool takes the next send.
#include "messaging/spool/filetransport.h"
#include "messaging/spool/segmentfiles.h"
#include "messaging/spool/segmentwriter.h"
#include "messaging/spool/spoolcount.h"
#include "messaging/url/transporturl.h"
#include "support/spool_contents.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace qel::messaging {
namespace {

using testing::CTempFolder;

const std::string metricsFolder = "QEL/MFG/BACKEND/METRICS/MSG";

// The fault: at the record `at` (counted from 1), or its sync.
struct CFault {
    enum class CKind { shortWrite, noSpace, ioError, syncFails } kind;
    int at = 0;
    int writes = 0;
    ino_t failedFile = 0; // the file whose sync failed (numbers are used again)
    int syncsAfterFailure = 0; // on that file
};
CFault* fault = nullptr;

long FaultyWrite(int file, const void* data, std::size_t size)
{
    if (++fault->writes == fault->at) {
        switch (fault->kind) {
        case CFault::CKind::shortWrite:
            return write(file, data, size / 2);
        case CFault::CKind::noSpace:
            errno = ENOSPC;
            return -1;
        case CFault::CKind::ioError:
            errno = EIO;
            return -1;
        case CFault::CKind::syncFails:
            break;
        }
    }
    return write(file, data, size);
}

int FaultyDatasync(int file)
{
    struct stat info {};
    fstat(file, &info);
    if (info.st_ino == fault->failedFile) {
        ++fault->syncsAfterFailure;
    }
    if (fault->kind == CFault::CKind::syncFails && fault->writes == fault->at && fault->failedFile == 0) {
        fault->failedFile = info.st_ino;
        errno = EIO;
        return -1;
    }
    return fdatasync(file);
}

class SpoolWriteFaults : public ::testing::Test {
protected:
    void SetUp() override { saved = SegmentCalls(); }
    void TearDown() override
    {
        SegmentCalls() = saved;
        fault = nullptr;
    }
    CSegmentCalls saved{};
};

bool IsBeingWritten(const std::string& path)
{
    const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const bool written = file >= 0 && !WriterIsGone(file);
    if (file >= 0) {
        close(file);
    }
    return written;
}

TEST_F(SpoolWriteFaults, AFailedWriteOrSyncFailsItsSendLosesNothingStoredAndTheSpoolGoesOn)
{
    struct CCase {
        const char* what;
        CFault::CKind kind;
        const char* options;
        std::string cause;  // the end of the failed send's text
        bool failedIsKept;  // the failed record is whole in the segment
        bool tornEnd;       // the failed segment ends in a torn record
    };
    const CCase cases[] = {
        {"a short write", CFault::CKind::shortWrite, "", " bytes were written (is the disk full?)", false, true},
        {"ENOSPC", CFault::CKind::noSpace, "", ": No space left on device", false, false},
        {"EIO", CFault::CKind::ioError, "", ": Input/output error", false, false},
        {"a failed fdatasync", CFault::CKind::syncFails, "?fsync=1", ": Input/output error", true, false},
    };
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.what);
        CTempFolder temp;
        CFault planted{c.kind, 3};
        fault = &planted;
        SegmentCalls() = CSegmentCalls{&FaultyWrite, &FaultyDatasync};
        const std::shared_ptr<CTransport> transport =
            MakeFileTransport(ParseTransportUrl("file:" + temp.path + c.options));
        std::vector<std::string> failures;
        for (int i = 1; i <= 5; ++i) {
            try {
                transport->Send(SentMessage{u"QEL/MFG/BACKEND/METRICS/MSG", u"", u"<m i=\"" +
                                                                                 std::u16string(1, u'0' + i) + u"\"/>"});
            } catch (const std::runtime_error& failed) {
                failures.push_back(std::to_string(i) + ": " + failed.what());
            }
        }
        ASSERT_EQ(failures.size(), 1u);
        const std::string& text = failures[0];
        EXPECT_EQ(text.rfind("3: cannot store the message in the spool folder " + temp.path + ": cannot ", 0), 0u)
            << text;
        EXPECT_NE(text.find(temp.path + "/" + metricsFolder + "/log/"), std::string::npos) << text;
        EXPECT_EQ(text.substr(text.size() - std::min(text.size(), c.cause.size())), c.cause) << text;

        const std::vector<testing::CLoggedSegment> segments = testing::ReadLog(temp.path + "/" + metricsFolder);
        ASSERT_EQ(segments.size(), 2u) << "the failed segment is closed for good";
        std::vector<std::string> first;
        for (const testing::CLoggedRecord& record : segments[0].records) {
            first.push_back(record.document);
        }
        std::vector<std::string> expected{"<m i=\"1\"/>", "<m i=\"2\"/>"};
        if (c.failedIsKept) {
            expected.push_back("<m i=\"3\"/>");
        }
        EXPECT_EQ(first, expected);
        EXPECT_EQ(segments[0].tornBytes > 0, c.tornEnd);
        EXPECT_EQ(segments[0].damagedBytes, 0u);
        ASSERT_EQ(segments[1].records.size(), 2u);
        EXPECT_EQ(segments[1].records[0].document, "<m i=\"4\"/>");
        EXPECT_EQ(segments[1].records[1].document, "<m i=\"5\"/>");
        EXPECT_FALSE(IsBeingWritten(temp.path + "/" + metricsFolder + "/log/" + segments[0].name));
        EXPECT_TRUE(IsBeingWritten(temp.path + "/" + metricsFolder + "/log/" + segments[1].name));
        EXPECT_EQ(planted.syncsAfterFailure, 0) << "a failed sync is tried again on its file";

        // Counted: the whole records, and only those.
        const int root = open(temp.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const CSpoolFigures counted = CSpoolCount::Open(root, temp.path, [] { return CSpoolFigures{0, 0}; })->Figures();
        close(root);
        std::uint64_t bytes = 0;
        for (const testing::CLoggedSegment& segment : segments) {
            bytes += segment.size - segment.tornBytes;
        }
        EXPECT_EQ(counted, (CSpoolFigures{expected.size() + 2, bytes}));
        transport->Shutdown(std::chrono::milliseconds(0));
    }
}

} // namespace
} // namespace qel::messaging
