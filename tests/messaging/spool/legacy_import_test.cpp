// Spools of the old layout (one file per message in new/ and cur/) moved
// into the log: every message becomes a record with its file name as its id
// and the reply address its name carries, what cannot be delivered goes to
// bad/ with its reason, the shared count keeps its totals, and one importer
// works on a spool at a time.
#include "messaging/spool/filespool.h"
#include "messaging/spool/legacyimport.h"
#include "messaging/spool/recordframe.h"
#include "messaging/spool/recordid.h"
#include "messaging/spool/spoolcount.h"
#include "support/old_spool.h"
#include "support/shared_count.h"
#include "support/spool_contents.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace qel::messaging {
namespace {

using testing::SharedCount;

namespace fs = std::filesystem;
using testing::CTempFolder;
using testing::FileNamesIn;
using testing::MakeOldSpool;
using testing::WriteOldMessage;

// The checks are EXPECTs, so a torn or unfinished segment fails the test yet its records still
// come back. Callers therefore ASSERT the number of records before they index into them.
std::vector<testing::CLoggedRecord> RecordsOf(const fs::path& segment)
{
    EXPECT_TRUE(fs::is_regular_file(segment)) << segment;
    const testing::CLoggedSegment read = testing::ReadSegment(segment);
    EXPECT_TRUE(read.tornBytes == 0 && read.damagedBytes == 0 && !read.beingWritten)
        << "the importer's segment is whole and final";
    return read.records;
}

// Frames the record with the spool's own FrameRecord and measures the result, so the expected
// bytes follow the format if it changes. For `zero` that is 12 + 1 + 37 for the id + 4 + 0 for the
// reply + 15 for the document, 69 bytes.
std::uint64_t FrameSize(const std::string& id, const std::string& reply, const std::string& document)
{
    std::string frame;
    FrameRecord(id, reply, document, frame);
    return frame.size();
}

// Six files over two destinations take each way through one import: claimed, waiting, with a reply
// address, not UTF-8, not a regular file, and in a second destination. Four become records and two
// go to bad/.
TEST(LegacyImport, EveryOldMessageBecomesARecordWithItsNameAsItsIdAndTheRestIsSetAside)
{
    CTempFolder temp;
    const std::string root = temp.path + "/spool";
    const fs::path metrics = MakeOldSpool(root, "QEL/METRICS");
    const fs::path other = MakeOldSpool(root, "OTHER");
    const std::string zero = "01700000000000000000.11_aa.0000000000";
    const std::string one = "01700000000000000001.11_aa.0000000001";
    // The reply address is percent-encoded because a file name cannot hold a slash: back%2Fto must
    // come out as back/to, while the id keeps the whole name, suffix included.
    const std::string two = "01700000000000000002.11_aa.0000000002;reply=back%2Fto";
    const std::string latin1 = "01700000000000000003.11_aa.0000000003";
    const std::string fifo = "01700000000000000004.11_aa.0000000004";
    const std::string elsewhere = "01700000000000000005.11_aa.0000000005";
    WriteOldMessage(metrics / "cur", zero, "<doc>zero</doc>"); // claimed by a relay of the old version
    WriteOldMessage(metrics / "new", one, "<doc>one</doc>");
    WriteOldMessage(metrics / "new", two, "<doc>two caf\xC3\xA9</doc>");
    // A lone E9 byte is Latin-1 for the letter that the message above writes as C3 A9. In UTF-8 it
    // opens a longer sequence that never follows, so this document cannot be delivered.
    WriteOldMessage(metrics / "new", latin1, "caf\xE9");
    // A plain open of a fifo for reading blocks until a writer comes, and none does here: an
    // importer that opened it that way would hang the test.
    ASSERT_EQ(mkfifo((metrics / "new" / fifo).c_str(), 0600), 0);
    WriteOldMessage(other / "new", elsewhere, "<doc>five</doc>");
    CFileSpool(root, CSpoolLimits{}).Recount(); // the count as the old version kept it

    CFileSpool spool(root, CSpoolLimits{});
    const CLegacyImport result = ImportLegacyMessages(spool);
    EXPECT_TRUE(result.ran);
    EXPECT_EQ(result.imported, 4u);
    EXPECT_EQ(result.setAside, 2u);
    // front() is evaluated only when the expectation fails, and then the list is not empty. Files
    // set aside are not problems: two were, and the list must still be empty.
    EXPECT_TRUE(result.problems.empty()) << result.problems.front();
    for (const fs::path& folder : {metrics / "new", metrics / "cur", other / "new", other / "cur"}) {
        EXPECT_TRUE(FileNamesIn(folder).empty()) << folder;
    }
    // Each refused file keeps its name and gets its reason beside it in a file of the same name
    // with .why added.
    EXPECT_EQ(FileNamesIn(metrics / "bad"), (std::vector<std::string>{latin1, latin1 + ".why", fifo, fifo + ".why"}));
    std::ifstream why(metrics / "bad" / (latin1 + ".why"));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(why), std::istreambuf_iterator<char>()),
              "it is not valid UTF-8\n");

    // One segment per destination, final, in the order of the names.
    ASSERT_EQ(result.segments.size(), 2u);
    const std::vector<std::string> segments = FileNamesIn(metrics / "log");
    ASSERT_EQ(segments.size(), 1u);
    const std::vector<testing::CLoggedRecord> records = RecordsOf(metrics / "log" / segments[0]);
    ASSERT_EQ(records.size(), 3u);
    // `zero` lay in cur/ and the other two in new/, yet it comes first: the order is by name
    // across both folders, not folder by folder.
    EXPECT_EQ(records[0].id, zero);
    EXPECT_EQ(records[0].replyAddress, "");
    EXPECT_EQ(records[0].document, "<doc>zero</doc>");
    EXPECT_EQ(records[1].id, one);
    EXPECT_EQ(records[2].id, two);
    EXPECT_EQ(records[2].replyAddress, "back/to");
    EXPECT_EQ(records[2].document, "<doc>two caf\xC3\xA9</doc>");
    struct stat info {};
    ASSERT_EQ(stat((metrics / "log" / segments[0]).c_str(), &info), 0);
    // The mask drops the file type bits; what is left must let the owner alone read and write the
    // messages.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const std::vector<std::string> otherSegments = FileNamesIn(other / "log");
    ASSERT_EQ(otherSegments.size(), 1u);
    const std::vector<testing::CLoggedRecord> others = RecordsOf(other / "log" / otherSegments[0]);
    ASSERT_EQ(others.size(), 1u);
    EXPECT_EQ(others[0].id, elsewhere);

    // The count: the files left, the records came in; a walk agrees.
    const CSpoolFigures expected{4, FrameSize(zero, "", "<doc>zero</doc>") + FrameSize(one, "", "<doc>one</doc>") +
                                        FrameSize(two, "back/to", "<doc>two caf\xC3\xA9</doc>") +
                                        FrameSize(elsewhere, "", "<doc>five</doc>")};
    // Compared before anything recounts, so the import itself must have brought the count here.
    // The bytes are those of the frames, not of the old files. The fresh spool object below then
    // walks the spool and must find the same.
    EXPECT_EQ(SharedCount(root), expected);
    CFileSpool(root, CSpoolLimits{}).Recount();
    EXPECT_EQ(SharedCount(root), expected);

    // Again: nothing left to do, no segment made.
    const CLegacyImport again = ImportLegacyMessages(spool);
    // `ran` says that the importer had the spool to itself, not that it found work: it is true
    // here with nothing imported.
    EXPECT_TRUE(again.ran);
    EXPECT_EQ(again.imported, 0u);
    EXPECT_EQ(FileNamesIn(metrics / "log").size(), 1u);
}

// A name that cannot serve as an id is no reason to refuse the message: it is imported under a new
// id, and nothing is set aside.
TEST(LegacyImport, AFileWhoseNameNoTransportCanCarryGoesWithAnIdOfItsOwn)
{
    CTempFolder temp;
    const std::string root = temp.path + "/spool";
    const fs::path metrics = MakeOldSpool(root, "QEL/METRICS");
    const std::string byHand = "planted by\thand";
    WriteOldMessage(metrics / "new", byHand, "<doc>hand</doc>");

    CFileSpool spool(root, CSpoolLimits{});
    const CLegacyImport result = ImportLegacyMessages(spool);
    EXPECT_EQ(result.imported, 1u);
    EXPECT_EQ(result.setAside, 0u);
    const std::vector<std::string> segments = FileNamesIn(metrics / "log");
    ASSERT_EQ(segments.size(), 1u);
    const std::vector<testing::CLoggedRecord> records = RecordsOf(metrics / "log" / segments[0]);
    ASSERT_EQ(records.size(), 1u);
    // The new id cannot be known beforehand, so the test asks only that it is usable, and knows
    // the message by its document.
    EXPECT_TRUE(IsUsableMessageId(records[0].id)) << records[0].id;
    EXPECT_EQ(records[0].document, "<doc>hand</doc>");
}

TEST(LegacyImport, OneImporterAtATimeAndNothingIsMadeWhereThereIsNoSpool)
{
    CTempFolder temp;
    const std::string root = temp.path + "/spool";
    const fs::path metrics = MakeOldSpool(root, "QEL/METRICS");
    WriteOldMessage(metrics / "new", "01700000000000000001.11_aa.0000000001", "<doc/>");
    // Another importer holds the lock: this one leaves everything alone.
    const int marker = open((root + "/.vxmetrics-spool").c_str(), O_RDWR | O_CLOEXEC);
    // The file is opened without O_CREAT, so this also requires that MakeOldSpool made the marker.
    // A write lock needs a descriptor open for writing, hence O_RDWR.
    ASSERT_GE(marker, 0);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 1;
    // An F_OFD_SETLK lock belongs to the open file description, not to the process, so it stands
    // against the importer although both run in this process. An ordinary F_SETLK lock could not
    // play another importer, as a process never conflicts with its own.
    ASSERT_EQ(fcntl(marker, F_OFD_SETLK, &lock), 0);
    CFileSpool spool(root, CSpoolLimits{});
    EXPECT_FALSE(ImportLegacyMessages(spool).ran);
    // The message still waits and not even the log folder was made, so the lock must be taken
    // before anything in the spool changes.
    EXPECT_EQ(FileNamesIn(metrics / "new").size(), 1u);
    EXPECT_FALSE(fs::exists(metrics / "log"));
    close(marker); // and with it the lock
    const CLegacyImport result = ImportLegacyMessages(spool);
    EXPECT_TRUE(result.ran);
    EXPECT_EQ(result.imported, 1u);

    // As a relay calls it: what it sets aside, said as the relay says it.
    ASSERT_EQ(mkfifo((metrics / "new" / "01700000000000000002.11_aa.0000000002").c_str(), 0600), 0);
    std::vector<std::string> reports;
    // Only a fifo was left to find, so the 1 returned by this overload does not stand for an
    // imported message. The report names the file where it now lies, in bad/, followed by the
    // reason.
    EXPECT_EQ(ImportLegacyMessages(spool, reports), 1u);
    EXPECT_EQ(reports, (std::vector<std::string>{"set aside " + root +
                                                 "/QEL/METRICS/bad/01700000000000000002.11_aa.0000000002: it is not "
                                                 "a regular file"}));

    // Asking for an import must not create the spool: the root folder is still absent afterwards.
    CFileSpool missing(temp.path + "/missing", CSpoolLimits{});
    EXPECT_FALSE(ImportLegacyMessages(missing).ran);
    EXPECT_FALSE(fs::exists(temp.path + "/missing"));
}

} // namespace
} // namespace qel::messaging
