/*
 * Drives the file spool against real folders on disk and reads the result back from the file
 * system, not from the spool object's own answers alone. A store appends a record to a log segment
 * that stays locked by its writer, while messages of the older one-file-each layout are planted by
 * hand and then listed, claimed, read, given back, set aside or removed. Limits on files and bytes
 * are kept through a count file shared between processes, so several tests fork and let parent and
 * child store into one folder. Tests that depend on an interval either pass &SpoolNow to the spool
 * and move that shared clock by hand, or sleep. The last tests reach the same spool through a
 * transport made from a file: URL.
 */
#include "messaging/spool/filespool.h"
#include "messaging/spool/filetransport.h"
#include "messaging/spool/checkpoint.h"
#include "messaging/spool/segmentfiles.h"
#include "messaging/spool/spoolcount.h"
#include "messaging/spool/spoolnames.h"
#include "messaging/url/transporturl.h"
#include "support/capturing_transport.h"
#include "support/document_elements.h"
#include "support/spool_contents.h"
#include "support/temp_folder.h"
#include "textconversion.h"

#include <qel/messaging.h>
#include <qel/vxmetricsw.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>

namespace qel::messaging {
namespace {

namespace fs = std::filesystem;
using testing::CTempFolder;
using testing::FilesIn;

const std::u16string destination = u"QEL/MFG/BACKEND/METRICS/MSG";

std::string ReadFile(const fs::path& path)
{
    // A file that cannot be opened leaves the stream failed and reads as an empty string, so a
    // comparison with expected bytes reports a mismatch instead of throwing.
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The message id is left empty here, which makes the spool give the record an id of its own; a
// test that needs a known id sets messageId afterwards.
SentMessage Message(const std::u16string& contents, const std::u16string& reply = u"")
{
    return SentMessage{destination, reply, contents};
}

// Must stay the same path as `destination`, in UTF-8: Message() stores under that one, and
// Stored() and PlantWaiting() look under this one by default.
const std::string metricsFolder = "QEL/MFG/BACKEND/METRICS/MSG";

// The clock a spool made with &SpoolNow measures its own intervals with:
// moved on by hand where a test would otherwise wait them out.
std::atomic<std::int64_t> spoolNow{0};
std::int64_t SpoolNow() { return spoolNow.load(); }
// The clock is one variable for the whole test process and no test sets it back, so a test may
// rely on how far it moves but not on its value.
void PassSpoolTime(std::chrono::nanoseconds time) { spoolNow += time.count(); }

// A message waiting in `spool` as a spool of the layout before the log holds
// it: a file of its own in new/ of `folder`, named as that layout names it.
std::string PlantWaiting(const fs::path& spool, const std::u16string& contents, const std::u16string& reply = u"",
                         const std::string& folder = metricsFolder)
{
    // The three folders are made together because the older layout moves a message between them:
    // it waits in new/ and is in cur/ while claimed.
    for (const char* made : {"tmp", "new", "cur"}) {
        fs::create_directories(spool / folder / made);
    }
    // Folders made by create_directories get their mode from the umask, and a spool refuses a
    // folder that group or others can write. The walk goes from new/ up to the spool folder itself
    // and makes each one private: for the folder "A" that is A/new, then A, then the spool, where
    // it stops before touching the parent.
    for (fs::path part = spool / folder / "new"; part != spool.parent_path(); part = part.parent_path()) {
        fs::permissions(part, fs::perms::owner_all);
        if (part == spool) {
            break;
        }
    }
    // This empty file is the marker that a store leaves in the root of its spool, so the planted
    // folder looks like a spool that has already been used.
    std::ofstream(spool / ".vxmetrics-spool").flush();
    // In this layout the reply address travels in the file's name and the file's bytes are just
    // the document in UTF-8, so there is no place in the body to look for it.
    const std::string name = NextSpoolName(reply);
    std::ofstream(spool / folder / "new" / name, std::ios::binary) << platform::Utf16ToUtf8(contents);
    return name;
}

// The documents stored in the log of the destination `folder` of `spool`.
std::vector<std::string> Stored(const fs::path& spool, const std::string& folder = metricsFolder)
{
    return testing::LoggedDocuments((spool / folder).string());
}

// True while a process holds the writer's lock of the segment `path`.
bool IsBeingWritten(const fs::path& path)
{
    // The probe opens a descriptor of its own, so it asks about the lock as an outsider would. A
    // path that cannot be opened counts as not being written, so a false result alone does not
    // prove that the segment exists.
    const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const bool written = file >= 0 && !WriterIsGone(file);
    if (file >= 0) {
        close(file);
    }
    return written;
}

// Two stores have to land in one segment, since a segment stays open for appending until it is
// closed or reaches a limit. The text covers both a two-byte and a four-byte character: U+00E9
// becomes C3 A9, and U+1F600, a surrogate pair in UTF-16, becomes F0 9F 98 80. The reply address
// goes through the same conversion.
TEST(FileSpool, StoresEachMessageAsAWholeRecordInASegmentItHoldsOpen)
{
    CTempFolder temp;
    CFileSpool spool(temp.path + "/spool", CSpoolLimits{});
    spool.Store(Message(u"<a>caf\u00E9 \U0001F600</a>", u"reply/\u00E9"));
    SentMessage named = Message(u"<b/>");
    named.messageId = "given-id-7";
    spool.Store(named);
    const fs::path base = fs::path(temp.path) / "spool/QEL/MFG/BACKEND/METRICS/MSG";
    const std::vector<testing::CLoggedSegment> segments = testing::ReadLog(base.string());
    ASSERT_EQ(segments.size(), 1u);
    const testing::CLoggedSegment& segment = segments[0];
    EXPECT_TRUE(std::regex_match(segment.name, std::regex("[0-9]{19}\\." + std::to_string(getpid()) + "\\.[0-9a-f]{16}\\.seg")))
        << segment.name;
    ASSERT_EQ(segment.records.size(), 2u);
    EXPECT_EQ(segment.tornBytes + segment.damagedBytes, 0u);
    EXPECT_EQ(segment.records[0].document, "<a>caf\xC3\xA9 \xF0\x9F\x98\x80</a>");
    EXPECT_EQ(segment.records[0].replyAddress, "reply/\xC3\xA9");
    // The first message came without an id, so the spool made one: 32 hexadecimal digits, a dash
    // and a number. The second brought its own, which has to be kept as given.
    EXPECT_TRUE(std::regex_match(segment.records[0].id, std::regex("[0-9a-f]{32}-[0-9]+"))) << segment.records[0].id;
    EXPECT_EQ(segment.records[1].id, "given-id-7");
    EXPECT_EQ(segment.records[1].document, "<b/>");
    // Private, made like the other folders, and nothing of the old layout.
    EXPECT_EQ(fs::status(temp.path + "/spool").permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(base / "log").permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(base / "log" / segment.name).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    for (const char* old : {"tmp", "new", "cur"}) {
        EXPECT_FALSE(fs::exists(base / old)) << old;
    }
    // Held while the spool may append, final once it is closed.
    EXPECT_TRUE(IsBeingWritten(base / "log" / segment.name));
    // Closing gives up the writer's lock, which is how a reader learns that the segment will not
    // grow any more. The store after it therefore has to begin a second segment, and reading both
    // in order still gives the documents in the order they were stored.
    spool.CloseSegments();
    EXPECT_FALSE(IsBeingWritten(base / "log" / segment.name));
    spool.Store(Message(u"<c/>"));
    EXPECT_EQ(testing::ReadLog(base.string()).size(), 2u) << "a closed segment is not written again";
    EXPECT_EQ(Stored(temp.path + "/spool"), (std::vector<std::string>{"<a>caf\xC3\xA9 \xF0\x9F\x98\x80</a>", "<b/>", "<c/>"}));
}

// Covers the two limits that end a segment. By size, the first two records share a segment and the
// third begins another; by age, the record stored after the pause does. In the size half the
// earlier segment must already be unlocked while the spool is still in use, so that a reader need
// not wait for the writer to end.
TEST(FileSpool, ASegmentIsClosedAtItsSizeAndItsAgeAndOnlyTheOpenOneIsHeld)
{
    CTempFolder temp;
    const std::string metrics = temp.path + "/" + metricsFolder;
    CSpoolLimits bySize;
    bySize.segmentBytes = 100; // two records of these
    CFileSpool sized(temp.path, bySize);
    for (const char16_t* contents : {u"<one>................................</one>", u"<two/>", u"<three/>"}) {
        sized.Store(Message(contents));
    }
    std::vector<testing::CLoggedSegment> segments = testing::ReadLog(metrics);
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[0].records.size(), 2u);
    EXPECT_FALSE(IsBeingWritten(metrics + "/log/" + segments[0].name));
    EXPECT_TRUE(IsBeingWritten(metrics + "/log/" + segments[1].name));
    sized.CloseSegments();

    CSpoolLimits byAge;
    // This spool is made without the hand-moved clock, so the test has to wait the age out: the
    // sleep of 60 ms must stay longer than the 50 ms set here.
    byAge.segmentAge = std::chrono::milliseconds(50);
    CFileSpool aged(temp.path, byAge);
    aged.Store(Message(u"<four/>"));
    aged.Store(Message(u"<five/>"));
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    aged.Store(Message(u"<six/>"));
    segments = testing::ReadLog(metrics);
    // Two segments come from the spool bounded by size and two from this one. The indexes 2 and 3
    // below rely on the log being read back oldest segment first.
    ASSERT_EQ(segments.size(), 4u);
    EXPECT_EQ(segments[2].records.size(), 2u);
    EXPECT_EQ(segments[3].records.size(), 1u);
    EXPECT_EQ(Stored(temp.path), (std::vector<std::string>{"<one>................................</one>", "<two/>",
                                                           "<three/>", "<four/>", "<five/>", "<six/>"}));
}

// A fork copies the spool object together with its open descriptors, so without care parent and
// child would append to the same segment, and the child's copy would keep the parent's segment
// locked after the parent closed it. The test holds the child alive with its own segment open
// while the parent looks at both.
TEST(FileSpool, AChildOfAForkWritesASegmentOfItsOwnAndLeavesItsParentsAlone)
{
    CTempFolder temp;
    const std::string metrics = temp.path + "/" + metricsFolder;
    CFileSpool spool(temp.path, CSpoolLimits{});
    spool.Store(Message(u"<parent/>"));
    const std::string parentSegment = metrics + "/log/" + testing::ReadLog(metrics).at(0).name;
    // Two pipes set the order: through `stored` the child reports that its store is over, and
    // through `release` the parent lets it exit. Without the second, the child could be gone
    // before the parent checks that the child's segment is still held.
    int release[2];
    int stored[2];
    ASSERT_EQ(pipe(release), 0);
    ASSERT_EQ(pipe(stored), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int status = 0;
        try {
            spool.Store(Message(u"<child/>"));
        } catch (...) {
            status = 1;
        }
        // The byte is sent even when the store threw, so that the parent does not wait for it in
        // vain; the failure reaches the parent later through the exit status.
        char byte = 0;
        (void)!write(stored[1], &byte, 1);
        (void)!read(release[0], &byte, 1);
        // _exit ends the child without running destructors or the rest of the test program, so it
        // does not tear down the temporary folder object or the spool it shares by copy with the
        // parent. Its segment is not closed by the spool either: the lock goes when the system
        // closes the descriptors of the ended process, which the last check on the child's segment
        // relies on.
        _exit(status);
    }
    char byte = 0;
    ASSERT_EQ(read(stored[0], &byte, 1), 1);
    // The child wrote a segment of its own, and holds no copy of the
    // parent's: once the parent closes its segment, that one is final.
    std::vector<testing::CLoggedSegment> segments = testing::ReadLog(metrics);
    ASSERT_EQ(segments.size(), 2u);
    // Segment names carry the writer's process id between two dots, which tells the child's
    // segment from the parent's without relying on their order.
    const auto childSegment =
        std::find_if(segments.begin(), segments.end(), [&](const testing::CLoggedSegment& segment) {
            return segment.name.find("." + std::to_string(child) + ".") != std::string::npos;
        });
    ASSERT_NE(childSegment, segments.end());
    ASSERT_EQ(childSegment->records.size(), 1u);
    EXPECT_EQ(childSegment->records[0].document, "<child/>");
    EXPECT_TRUE(IsBeingWritten(parentSegment));
    spool.CloseSegments();
    EXPECT_FALSE(IsBeingWritten(parentSegment)) << "the child keeps its parent's segment open";
    EXPECT_TRUE(IsBeingWritten(metrics + "/log/" + childSegment->name));
    ASSERT_EQ(write(release[1], &byte, 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(IsBeingWritten(metrics + "/log/" + childSegment->name));
    for (int file : {release[0], release[1], stored[0], stored[1]}) {
        close(file);
    }
}

// Deleting the tree leaves the spool with open descriptors of folders that no longer have a name,
// and writes to them would succeed and be lost. The regular check of the folders has to notice
// this and make them again. Only "second" is found afterwards, because "first" was deleted with
// the tree.
TEST(FileSpool, FoldersRemovedWhileInUseAreMadeAgain)
{
    CTempFolder temp;
    CFileSpool spool(temp.path + "/spool", CSpoolLimits{}, &SpoolNow);
    spool.Store(Message(u"first"));
    fs::remove_all(temp.path + "/spool");
    // Noticed within the interval of the folders' check (a check at every
    // store would cost more than the store's write).
    PassSpoolTime(folderCheckInterval);
    spool.Store(Message(u"second"));
    EXPECT_EQ(Stored(temp.path + "/spool"), std::vector<std::string>{"second"});
}

// Stores 200 messages in both layouts, enough for the text order to differ from the stored order:
// as text "m10" sorts before "m2". The check by index therefore shows that the order comes from
// the names and the log, not from the contents.
TEST(FileSpool, NamesSortInHandOverOrder)
{
    CTempFolder temp;
    CFileSpool spool(temp.path, CSpoolLimits{});
    std::vector<std::string> bodies;
    for (int i = 0; i < 200; ++i) {
        const std::string body = "m" + std::to_string(i);
        // Widening char by char is right here because the body is plain ASCII; other text would
        // need a real conversion.
        PlantWaiting(temp.path, std::u16string(body.begin(), body.end()));
        spool.Store(Message(std::u16string(body.begin(), body.end())));
        bodies.push_back(body);
    }
    EXPECT_EQ(Stored(temp.path), bodies);
    const std::vector<CSpoolEntry> waiting = spool.ListWaiting();
    ASSERT_EQ(waiting.size(), 200u);
    // The fields have a fixed width and are padded, 20 digits in front and 10 at the end, so that
    // for one process sorting the names as text gives the same order as sorting the numbers.
    const std::regex shape("[0-9]{20}\\." + std::to_string(getpid()) + "_[0-9a-f]{8}\\.[0-9]{10}");
    for (int i = 0; i < 200; ++i) {
        EXPECT_TRUE(std::regex_match(waiting[i].name, shape)) << waiting[i].name;
        ASSERT_TRUE(spool.Claim(waiting[i]));
        EXPECT_EQ(testing::Utf8(spool.ReadClaimed(waiting[i]).contents), "m" + std::to_string(i));
    }
}

// Follows one planted message through the whole life of a claim: claimed, read, given back,
// claimed again and removed. The reply address holds a slash, spaces, a question mark and a
// non-ASCII letter, characters that have to be encoded to survive in a file name.
TEST(FileSpool, ClaimReadAndRemoveGiveTheMessageBack)
{
    CTempFolder temp;
    CFileSpool spool(temp.path, CSpoolLimits{});
    PlantWaiting(temp.path, u"body", u"reply/to me?\u00E9");
    std::vector<CSpoolEntry> waiting = spool.ListWaiting();
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting[0].destinationFolder, "QEL/MFG/BACKEND/METRICS/MSG");
    ASSERT_TRUE(spool.Claim(waiting[0]));
    // The first claim has moved the file out of new/, so a second one finds nothing to take. That
    // is an ordinary outcome when two relays share a spool, and is answered with false, not with
    // an exception.
    EXPECT_FALSE(spool.Claim(waiting[0])) << "claimed twice";
    EXPECT_TRUE(spool.ListWaiting().empty());

    const SentMessage read = spool.ReadClaimed(waiting[0]);
    EXPECT_EQ(read.destination, destination);
    EXPECT_EQ(read.replyAddress, u"reply/to me?\u00E9");
    EXPECT_EQ(read.contents, u"body");

    spool.Unclaim(waiting[0]);
    waiting = spool.ListWaiting();
    ASSERT_EQ(waiting.size(), 1u);
    ASSERT_TRUE(spool.Claim(waiting[0]));
    spool.RemoveClaimed(waiting[0]);
    EXPECT_TRUE(spool.ListWaiting().empty());
    EXPECT_EQ(spool.Measure(), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
}

// A failed move must be reported and must leave the message where it was, since a move that fails
// silently would lose track of a claimed message. The spool's own operations are used up to the
// claim, and then obstacles are put in their way by hand.
TEST(FileSpool, MovesTheFileSystemRefusesThrowAndKeepTheFile)
{
    CTempFolder temp;
    CFileSpool spool(temp.path, CSpoolLimits{});
    PlantWaiting(temp.path, u"kept");
    const CSpoolEntry entry = spool.ListWaiting().at(0);
    const fs::path metrics = fs::path(temp.path) / "QEL/MFG/BACKEND/METRICS/MSG";
    ASSERT_TRUE(spool.Claim(entry));
    // A folder in the way of each move.
    fs::create_directories(metrics / "new" / entry.name / "x");
    fs::create_directories(metrics / "bad" / entry.name / "x");
    EXPECT_THROW(spool.Unclaim(entry), std::runtime_error);
    EXPECT_THROW(spool.SetAside(entry, "why"), std::runtime_error);
    EXPECT_EQ(ReadFile(metrics / "cur" / entry.name), "kept");
    fs::remove_all(metrics / "new" / entry.name);
    // The claimed file is moved to another name first, because the folder that will block the
    // removal needs the name that the file has in cur/.
    fs::rename(metrics / "cur" / entry.name, metrics / "held");
    fs::create_directories(metrics / "cur" / entry.name / "x");
    EXPECT_THROW(spool.RemoveClaimed(entry), std::runtime_error);
    EXPECT_EQ(ReadFile(metrics / "held"), "kept");
}

// Reading a waiting message must not claim it or create folders, so that a tool can look into a
// spool without changing it. A message that is not there gives nullopt, whether the spool, the
// destination, its new/ or just the file is absent; a file that is there but cannot be a message
// gives CUndeliverableFile instead, as the next test checks.
TEST(FileSpool, AWaitingMessageIsReadWhereItIsAndNothingIsMade)
{
    CTempFolder temp;
    const std::string missing = temp.path + "/missing";
    EXPECT_EQ(CFileSpool(missing, CSpoolLimits{}).ReadWaiting(CSpoolEntry{"QEL/MFG/BACKEND/METRICS/MSG", "x"}),
              std::nullopt);
    EXPECT_FALSE(fs::exists(missing));

    CFileSpool writer(temp.path, CSpoolLimits{});
    PlantWaiting(temp.path, u"body \u00E9", u"reply/to");
    const CSpoolEntry entry = writer.ListWaiting().at(0);
    // As a tool that only looks: a spool object of its own.
    CFileSpool reader(temp.path, CSpoolLimits{});
    const std::optional<SentMessage> read = reader.ReadWaiting(entry);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->destination, destination);
    EXPECT_EQ(read->replyAddress, u"reply/to");
    EXPECT_EQ(read->contents, u"body \u00E9");
    EXPECT_EQ(reader.ListWaiting().size(), 1u) << "reading moved the message";

    // A destination that is not there, or has no new/, is read as empty and
    // is not made.
    fs::create_directories(fs::path(temp.path) / "HALF/cur");
    EXPECT_EQ(reader.ReadWaiting(CSpoolEntry{"OTHER/DEST", entry.name}), std::nullopt);
    EXPECT_EQ(reader.ReadWaiting(CSpoolEntry{"HALF", entry.name}), std::nullopt);
    EXPECT_FALSE(fs::exists(fs::path(temp.path) / "OTHER"));
    EXPECT_FALSE(fs::exists(fs::path(temp.path) / "HALF/new"));
    EXPECT_FALSE(fs::exists(fs::path(temp.path) / "HALF/tmp"));

    // Claimed since it was listed: gone.
    ASSERT_TRUE(writer.Claim(entry));
    EXPECT_EQ(reader.ReadWaiting(entry), std::nullopt);
}

// Each planted entry is refused with its own reason and stays in new/, because reading a waiting
// file does not set it aside. The named pipe would block a plain open for reading until a writer
// came, so the refusal has to be reached without such a wait.
TEST(FileSpool, AWaitingFileThatIsNoMessageIsRefusedWithTheReason)
{
    CTempFolder temp;
    CFileSpool spool(temp.path, CSpoolLimits{});
    PlantWaiting(temp.path, u"real");
    const fs::path fresh = fs::path(temp.path) / "QEL/MFG/BACKEND/METRICS/MSG/new";
    const std::string secret = temp.path + "/secret";
    std::ofstream(secret) << "not for the spool";
    fs::create_symlink(secret, fresh / "1.link");
    ASSERT_EQ(mkfifo((fresh / "2.fifo").c_str(), 0600), 0);
    // The byte E9 is é in Latin-1, but in UTF-8 it begins a three-byte character that is not
    // completed here. In the next name, %FF decodes to a byte that cannot occur in UTF-8 at all.
    std::ofstream(fresh / "3.latin1") << "caf\xE9";
    std::ofstream(fresh / "4.reply;reply=%FF") << "x";
    const std::pair<const char*, const char*> cases[] = {
        {"1.link", "it is a symbolic link, not a message"},
        {"2.fifo", "it is not a regular file"},
        {"3.latin1", "it is not valid UTF-8"},
        {"4.reply;reply=%FF", "the reply address in its name is not percent-encoded UTF-8"},
    };
    for (const auto& [name, reason] : cases) {
        SCOPED_TRACE(name);
        try {
            spool.ReadWaiting(CSpoolEntry{"QEL/MFG/BACKEND/METRICS/MSG", name});
            ADD_FAILURE() << "read";
        } catch (const CUndeliverableFile& refused) {
            EXPECT_STREQ(refused.what(), reason);
        }
        // symlink_status looks at the link itself; a plain exists() would follow it and answer for
        // the file it points to.
        EXPECT_TRUE(fs::exists(fs::symlink_status(fresh / name))) << "moved";
    }
    // A folder name that would lead out of the spool is not followed.
    EXPECT_THROW(spool.ReadWaiting(CSpoolEntry{"..", "outside"}), CUndeliverableFile);
    EXPECT_THROW(spool.ReadWaiting(CSpoolEntry{"QEL/../..", "outside"}), CUndeliverableFile);
}

// Puts one message of A in each state and one of B/C in waiting. Of a1, a22 and a333, the first
// ends up claimed (2 bytes), the second set aside, and the third waiting (4 bytes). With b1 that
// makes 2 waiting messages of 4 + 2 = 6 bytes in the total.
TEST(FileSpool, CountsEachDestinationWithTheLastChangeOfItsOldestWaitingFile)
{
    CTempFolder temp;
    CFileSpool spool(temp.path, CSpoolLimits{});
    for (const char16_t* contents : {u"a1", u"a22", u"a333"}) {
        PlantWaiting(temp.path, contents, u"", "A");
    }
    PlantWaiting(temp.path, u"b1", u"", "B/C");
    std::vector<CSpoolEntry> waiting = spool.ListWaiting();
    ASSERT_EQ(waiting.size(), 4u);
    ASSERT_TRUE(spool.Claim(waiting[0])); // a1
    ASSERT_TRUE(spool.Claim(waiting[1])); // a22
    spool.SetAside(waiting[1], "why");
    // The times are set by hand, so the expected values do not depend on when the files were
    // written. A gets the later one, so the total must take its oldest from B/C, although A comes
    // first in the map.
    const std::pair<const char*, std::time_t> changed[] = {{"A/new/", 2000000000}, {"B/C/new/", 1000000000}};
    for (const auto& [folder, time] : changed) {
        for (const fs::path& file : FilesIn(fs::path(temp.path) / folder)) {
            const utimbuf times{time, time};
            ASSERT_EQ(utime(file.c_str(), &times), 0);
        }
    }

    const std::map<std::string, CSpoolCounts> counts = spool.CountByDestination();
    ASSERT_EQ(counts.size(), 2u);
    const CSpoolCounts& a = counts.at("A");
    EXPECT_EQ(a.waiting, 1u);
    EXPECT_EQ(a.waitingBytes, 4u);
    EXPECT_EQ(a.oldestWaiting, std::optional<std::time_t>(2000000000));
    EXPECT_EQ(a.claimed, 1u);
    EXPECT_EQ(a.claimedBytes, 2u);
    EXPECT_EQ(a.setAside, 1u) << "its note is not counted";
    const CSpoolCounts& b = counts.at("B/C");
    EXPECT_EQ(b.waiting, 1u);
    EXPECT_EQ(b.oldestWaiting, std::optional<std::time_t>(1000000000));
    EXPECT_EQ(b.claimed + b.setAside, 0u);

    const CSpoolCounts total = spool.Count();
    EXPECT_EQ(total.waiting, 2u);
    EXPECT_EQ(total.waitingBytes, 6u);
    EXPECT_EQ(total.oldestWaiting, std::optional<std::time_t>(1000000000));
    EXPECT_EQ(total.claimed, 1u);
    EXPECT_EQ(total.setAside, 1u);

    // Nothing waiting: no oldest.
    ASSERT_TRUE(spool.Claim(spool.ListWaiting().at(0)));
    ASSERT_TRUE(spool.Claim(spool.ListWaiting().at(0)));
    EXPECT_EQ(spool.Count().oldestWaiting, std::nullopt);
}

TEST(FileSpool, StaleClaimsGoBackToTheSpool)
{
    CTempFolder temp;
    CFileSpool spool(temp.path, CSpoolLimits{});
    PlantWaiting(temp.path, u"left behind by a relay that died");
    ASSERT_TRUE(spool.Claim(spool.ListWaiting().at(0)));
    EXPECT_EQ(spool.ReclaimStale(std::chrono::seconds(3600)), 0u) << "a fresh claim is not stale";
    EXPECT_TRUE(spool.ListWaiting().empty());
    // With an age of zero even the claim made a moment ago counts as stale, which spares the test
    // the hour that the first call asks for.
    EXPECT_EQ(spool.ReclaimStale(std::chrono::seconds(0)), 1u);
    ASSERT_EQ(spool.ListWaiting().size(), 1u);
}

// A destination becomes a folder path below the spool, so a name that is absolute, has an empty,
// "." or ".." part, or uses backslashes is refused before a folder is made. A lone surrogate has
// no UTF-8 form, and a zero character would cut a path short; the length 3 in the last entry keeps
// the literal from ending at that zero.
TEST(FileSpool, DestinationsThatWouldLeaveTheSpoolAreRefused)
{
    CTempFolder temp;
    CFileSpool spool(temp.path + "/spool", CSpoolLimits{});
    const std::u16string refused[] = {
        u"",        u"/",          u"/etc/passwd", u"a//b",   u"../x",   u"a/../../x", u"a/.",
        u"./a",     u"a/..",       u"a\\..\\b",    u"trail/", u"a\xD800", std::u16string(u"a\0b", 3),
    };
    for (const std::u16string& bad : refused) {
        EXPECT_THROW(spool.Store(SentMessage{bad, u"", u"x"}), std::invalid_argument) << testing::Utf8(bad);
    }
    // Nothing was made anywhere, inside the spool or beside it.
    EXPECT_EQ(FilesIn(temp.path).size(), 0u);
    // Dots and spaces inside a part are allowed: "..y" is an ordinary name, and only a part that
    // is exactly "." or ".." leads elsewhere.
    EXPECT_NO_THROW(spool.Store(SentMessage{u"a b/\u00E9.x/..y", u"", u"x"}));
}

TEST(FileSpool, FullSpoolRefusesWithItsFolderAndLimits)
{
    CTempFolder temp;
    CSpoolLimits byFiles;
    byFiles.maxFiles = 3;
    CFileSpool files(temp.path + "/files", byFiles);
    for (int i = 0; i < 3; ++i) {
        files.Store(Message(u"x"));
    }
    try {
        files.Store(Message(u"x"));
        FAIL() << "a fourth file was stored";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(temp.path + "/files"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("full"), std::string::npos) << e.what();
    }

    // The bytes are those of the records: the id and the frame's header
    // count too.
    const fs::path bytesFolder = fs::path(temp.path) / "bytes";
    // Takes the size of the newest segment's file, which is the size of the record while the
    // segment holds one, and 0 when there is no segment yet.
    const auto recordSize = [&] {
        const auto segments = testing::ReadLog((bytesFolder / metricsFolder).string());
        return segments.empty() ? std::uint64_t{0} : segments.back().size;
    };
    CSpoolLimits probeLimits;
    CFileSpool probe(bytesFolder.string(), probeLimits);
    probe.Store(Message(u"0123456789"));
    // The size of one stored record becomes the byte limit further down, so that the same message
    // fills the spool exactly and even a one-character message is then refused. The probe's folder
    // is removed in between, so the bounded spool starts from nothing.
    const std::uint64_t oneRecord = recordSize();
    probe.CloseSegments();
    fs::remove_all(bytesFolder);
    CSpoolLimits byBytes;
    byBytes.maxBytes = oneRecord;
    CFileSpool bytes(bytesFolder.string(), byBytes, &SpoolNow);
    bytes.Store(Message(u"0123456789"));
    EXPECT_THROW(bytes.Store(Message(u"x")), std::runtime_error);

    // A relay that empties the spool makes room again: its checkpoint says
    // every record is done.
    const testing::CLoggedSegment segment = testing::ReadLog((bytesFolder / metricsFolder).string()).at(0);
    {
        const int log = open((bytesFolder / metricsFolder / "log").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // Acts as a relay that has finished with the segment: the checkpoint is named after the
        // segment, with its suffix exchanged, and records the segment's full size as the position
        // reached and 1 record done. The segment file stays on disk, so the room has to come from
        // the checkpoint and not from a deletion.
        CCheckpoint checkpoint(log, StemOf(segment.name, segmentSuffix).value() + checkpointSuffix, true, "pos");
        checkpoint.Write(segment.size, 1);
        close(log);
    }
    PassSpoolTime(std::chrono::seconds(1)); // the spool is counted again at most once a second
    EXPECT_NO_THROW(bytes.Store(Message(u"x")));
}

// The 16 << 20 = 16777216 characters take one byte each in UTF-8, so the document alone already
// has the size that the error names, before the record's id and header are added. The small store
// afterwards must be the one message counted: a refused message may not leave its share in the
// count.
TEST(FileSpool, AMessageLargerThanTheLargestRecordIsRefusedAndNothingIsCounted)
{
    CTempFolder temp;
    CFileSpool spool(temp.path, CSpoolLimits{});
    try {
        spool.Store(Message(std::u16string(std::size_t{16} << 20, u'x')));
        ADD_FAILURE() << "stored";
    } catch (const std::runtime_error& refused) {
        EXPECT_EQ(std::string(refused.what()), "cannot store the message in the spool folder " + temp.path +
                                                   ": the message is larger than the spool's largest (16777216 bytes)");
    }
    spool.Store(Message(u"<small/>"));
    EXPECT_EQ(Stored(temp.path), std::vector<std::string>{"<small/>"});
    EXPECT_EQ(spool.Measure().first, 1u);
}

TEST(FileSpool, UnwritableSpoolRefusesWithTheCause)
{
    CTempFolder temp;
    const std::string blocker = temp.path + "/a-regular-file";
    std::ofstream(blocker) << "not a folder";
    // A folder cannot be made below a regular file, whatever rights the user has, so this fails
    // even when the tests run as root.
    CFileSpool spool(blocker + "/spool", CSpoolLimits{});
    try {
        spool.Store(Message(u"x"));
        FAIL() << "stored under a regular file";
    } catch (const std::runtime_error& e) {
        const std::string text = e.what();
        EXPECT_NE(text.find(blocker + "/spool"), std::string::npos) << text;
        EXPECT_NE(text.find("Not a directory"), std::string::npos) << text;
    }
}

// Four children, each with a spool of its own, write 1000 messages each into one folder at the
// same time. The parent then checks that no record is torn, that the total is 4000, and that no
// pair of p and i comes twice, which together mean that nothing was lost or mixed.
TEST(FileSpool, FourProcessesLeaveEveryFileWhole)
{
    CTempFolder temp;
    constexpr int processes = 4;
    constexpr int perProcess = 1000;
    std::vector<pid_t> children;
    for (int p = 0; p < processes; ++p) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            int status = 0;
            try {
                CFileSpool spool(temp.path, CSpoolLimits{});
                for (int i = 0; i < perProcess; ++i) {
                    // The length of the filling depends on i, so the reader can work out how long
                    // a whole document must be from its own start tag.
                    const std::string body = "<m p=\"" + std::to_string(p) + "\" i=\"" + std::to_string(i) + "\">" +
                                             std::string(100 + i % 50, 'x') + "</m>";
                    spool.Store(Message(std::u16string(body.begin(), body.end())));
                }
            } catch (...) {
                status = 1;
            }
            _exit(status);
        }
        children.push_back(child);
    }
    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const std::vector<testing::CLoggedSegment> segments =
        testing::ReadLog((fs::path(temp.path) / metricsFolder).string());
    EXPECT_EQ(segments.size(), static_cast<std::size_t>(processes)) << "one segment for each process";
    std::vector<std::string> files;
    for (const testing::CLoggedSegment& segment : segments) {
        EXPECT_EQ(segment.tornBytes + segment.damagedBytes, 0u) << segment.name;
        for (const testing::CLoggedRecord& record : segment.records) {
            files.push_back(record.document);
        }
    }
    ASSERT_EQ(files.size(), static_cast<std::size_t>(processes * perProcess));
    std::set<std::string> seen;
    for (const std::string& file : files) {
        const std::string& body = file;
        ASSERT_EQ(body.rfind("<m p=\"", 0), 0u) << file;
        const std::size_t close = body.find("\">");
        ASSERT_NE(close, std::string::npos);
        const std::size_t i = std::stoul(body.substr(body.find("i=\"") + 3));
        // The size is what comes before the end of the start tag, 2 for that end, the filling, and
        // 4 for the closing tag. For p="0" i="57" the tag ends at 14 and the filling is 100 + 57 %
        // 50 = 107, so 14 + 2 + 107 + 4 = 127 bytes.
        EXPECT_EQ(body.size(), close + 2 + 100 + i % 50 + 4) << file;
        EXPECT_TRUE(seen.insert(body.substr(0, close)).second) << "duplicate " << body.substr(0, close);
    }
}

// Each case first lets a store build a real spool, then changes one folder in it and stores again.
// The second store uses a new spool object, which has to open the folders afresh and so meets the
// change; a spool that already holds them open is the subject of the tests that follow.
TEST(FileSpool, StoringNeverFollowsALinkNorUsesAFolderOthersCanWrite)
{
    struct Case {
        const char* name;
        std::function<void(const fs::path& spool, const fs::path& outside)> tamper;
        std::string error; // after "cannot store the message in the spool folder SPOOL: SPOOL/"
    };
    const Case cases[] = {
        {"log/ is a link",
         [](const fs::path& spool, const fs::path& outside) {
             fs::remove_all(spool / "QEL/MFG/BACKEND/METRICS/MSG/log");
             fs::create_symlink(outside, spool / "QEL/MFG/BACKEND/METRICS/MSG/log");
         },
         "QEL/MFG/BACKEND/METRICS/MSG/log is a symbolic link; a spool folder must be a real folder"},
        {"a folder of the destination is a link",
         [](const fs::path& spool, const fs::path& outside) {
             fs::rename(spool / "QEL/MFG", outside / "MFG");
             fs::create_symlink(outside / "MFG", spool / "QEL/MFG");
         },
         "QEL/MFG is a symbolic link; a spool folder must be a real folder"},
        {"a folder others can write",
         [](const fs::path& spool, const fs::path&) { fs::permissions(spool / "QEL", fs::perms::all); },
         "QEL is writable by group or others (mode 0777); make it private with chmod 700"},
    };
    for (const Case& c : cases) {
        CTempFolder temp;
        const fs::path spool = fs::path(temp.path) / "spool";
        const fs::path outside = fs::path(temp.path) / "outside";
        fs::create_directories(outside);
        CFileSpool(spool.string(), CSpoolLimits{}).Store(Message(u"first"));
        c.tamper(spool, outside);
        const auto filesOutside = [&] {
            std::set<fs::path> found;
            for (const auto& entry : fs::recursive_directory_iterator(outside)) {
                found.insert(entry.path());
            }
            return found;
        };
        // Taken after the change, not before, because one case itself moves part of the spool into
        // `outside`.
        const std::set<fs::path> before = filesOutside();
        try {
            CFileSpool(spool.string(), CSpoolLimits{}).Store(Message(u"second"));
            ADD_FAILURE() << c.name << ": stored";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "cannot store the message in the spool folder " + spool.string() + ": " +
                                                 spool.string() + "/" + c.error)
                << c.name;
        }
        EXPECT_EQ(filesOutside(), before) << c.name << ": wrote outside the spool";
    }
}

// The spool keeps its segment open, and an open file stays the same file when its folder is
// renamed. The second record therefore goes into the moved folder and not through the link that
// has taken its name, and both records are there once the folder is put back.
TEST(FileSpool, AFolderSwappedForALinkAfterItWasOpenedChangesNothing)
{
    CTempFolder temp;
    const fs::path spool = fs::path(temp.path) / "spool";
    const fs::path outside = fs::path(temp.path) / "outside";
    fs::create_directories(outside);
    CFileSpool open(spool.string(), CSpoolLimits{});
    open.Store(Message(u"first"));
    const fs::path metrics = spool / "QEL/MFG/BACKEND/METRICS/MSG";
    fs::rename(metrics / "log", metrics / "moved");
    fs::create_symlink(outside, metrics / "log");
    open.Store(Message(u"second"));
    EXPECT_TRUE(FilesIn(outside).empty());
    fs::remove(metrics / "log");
    fs::rename(metrics / "moved", metrics / "log");
    EXPECT_EQ(Stored(spool), (std::vector<std::string>{"first", "second"}));
}

// Here the whole destination is moved while the spool has it open, so writing on would put
// messages outside the spool without an error. Once the interval of the folder check has passed,
// the store must either refuse what now stands there or, when nothing does, make the destination
// anew.
TEST(FileSpool, ADestinationMovedAwayAndReplacedWhileInUseIsNoticedAndNeverWrittenAgain)
{
    struct CCase {
        const char* what;
        // Moves the destination folder `metrics` away to `moved`, and puts
        // something in its place, or nothing.
        std::function<void(const fs::path& metrics, const fs::path& moved)> replace;
        std::string error; // empty: the store goes into a destination made anew
    };
    const CCase cases[] = {
        {"replaced by a link",
         [](const fs::path& metrics, const fs::path& moved) { fs::create_symlink(moved, metrics); },
         "/QEL/MFG/BACKEND/METRICS/MSG is a symbolic link; a spool folder must be a real folder"},
        {"its log/ replaced by a link",
         [](const fs::path& metrics, const fs::path& moved) {
             fs::create_directories(metrics);
             // The new folder is made private so that the refusal comes from the link inside it
             // and not from the mode that the umask gave.
             fs::permissions(metrics, fs::perms::owner_all);
             fs::create_symlink(moved / "log", metrics / "log");
         },
         "/QEL/MFG/BACKEND/METRICS/MSG/log is a symbolic link; a spool folder must be a real folder"},
        {"removed", [](const fs::path&, const fs::path&) {}, ""},
    };
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.what);
        CTempFolder temp;
        const fs::path spool = fs::path(temp.path) / "spool";
        const fs::path moved = fs::path(temp.path) / "moved";
        const fs::path metrics = spool / metricsFolder;
        CFileSpool open(spool.string(), CSpoolLimits{}, &SpoolNow);
        open.Store(Message(u"first"));
        fs::rename(metrics, moved);
        c.replace(metrics, moved);
        // Noticed within the check's interval at most.
        PassSpoolTime(folderCheckInterval);
        // Two attempts show that the outcome lasts: a refused spool may not fall back to the
        // folder it still had open, and a destination made anew has to take the second store as
        // well.
        for (int attempt = 0; attempt < 2; ++attempt) {
            try {
                open.Store(Message(u"second"));
                EXPECT_TRUE(c.error.empty()) << "stored";
            } catch (const std::runtime_error& refused) {
                EXPECT_EQ(std::string(refused.what()), "cannot store the message in the spool folder " +
                                                           spool.string() + ": " + spool.string() + c.error);
            }
        }
        EXPECT_EQ(testing::LoggedDocuments(moved.string()), std::vector<std::string>{"first"})
            << "stored outside the spool";
        if (c.error.empty()) {
            EXPECT_EQ(Stored(spool), (std::vector<std::string>{"second", "second"}));
        }
    }
}

// The marker file tells a spool from any other folder. A store inside an existing spool is refused
// with the outer folder's path, since it would otherwise make a spool nested in a destination.
TEST(FileSpool, AStoreMarksItsSpoolAndRefusesAFolderInsideOneOrHoldingOtherFiles)
{
    CTempFolder temp;
    const fs::path spool = fs::path(temp.path) / "spool";
    CFileSpool(spool.string(), CSpoolLimits{}).Store(Message(u"x"));
    EXPECT_TRUE(fs::is_regular_file(spool / ".vxmetrics-spool"));

    const fs::path inside = spool / "QEL/MFG";
    EXPECT_EQ([&] {
        try {
            CFileSpool(inside.string(), CSpoolLimits{}).Store(Message(u"x"));
        } catch (const std::runtime_error& e) {
            return std::string(e.what());
        }
        return std::string("stored");
    }(),
              "cannot store the message in the spool folder " + inside.string() + ": " + inside.string() +
                  " is inside the spool " + spool.string() + "; use " + spool.string() + " itself");
    EXPECT_FALSE(fs::exists(inside / "BACKEND/METRICS/MSG/QEL"));

    // A spool from before the marker is marked by its next store; a folder
    // holding anything else is not taken.
    fs::remove(spool / ".vxmetrics-spool");
    CFileSpool(spool.string(), CSpoolLimits{}).Store(Message(u"y"));
    EXPECT_TRUE(fs::is_regular_file(spool / ".vxmetrics-spool"));
    EXPECT_EQ(Stored(spool), (std::vector<std::string>{"x", "y"}));

    // This folder has a new/ like a destination of the older layout, yet that is not enough to
    // take it for a spool. The refusal must leave neither a marker nor a destination folder
    // behind.
    const fs::path home = fs::path(temp.path) / "home";
    fs::create_directories(home / "Maildir/new");
    std::ofstream(home / "Maildir/new/mail") << "x";
    std::ofstream(home / ".profile") << "x";
    EXPECT_THROW(CFileSpool(home.string(), CSpoolLimits{}).Store(Message(u"x")), std::runtime_error);
    EXPECT_FALSE(fs::exists(home / ".vxmetrics-spool"));
    EXPECT_FALSE(fs::exists(home / "QEL"));
}

// Stores `attempts` messages into `spool` bounded by `maxFiles`; how many it took.
int StoreUpTo(const std::string& spool, std::uint64_t maxFiles, int attempts)
{
    CSpoolLimits limits;
    limits.maxFiles = maxFiles;
    // A new spool object for each call has no count of its own from earlier calls, so the bound
    // has to come from what the spool folder says. A refused store does not end the loop, so the
    // result is the number taken out of all the attempts.
    CFileSpool own(spool, limits);
    int stored = 0;
    for (int i = 0; i < attempts; ++i) {
        try {
            own.Store(Message(u"x"));
            ++stored;
        } catch (const std::runtime_error&) {
        }
    }
    return stored;
}

// After the first store, 40 attempts in each of two processes compete for the 49 places left, so
// together they must reach the limit of 50 and not pass it.
TEST(FileSpool, TheBoundHoldsAcrossProcessesThroughTheSharedCount)
{
    CTempFolder temp;
    const std::string spool = temp.path + "/spool";
    // The parent and a child store at once, each with a spool of its own,
    // after the parent stored once.
    ASSERT_EQ(StoreUpTo(spool, 50, 1), 1);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child hands its result back as the exit status, which carries values up to 255; with
        // 40 attempts it fits.
        _exit(StoreUpTo(spool, 50, 40));
    }
    const int stored = StoreUpTo(spool, 50, 40);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(1 + stored + WEXITSTATUS(status), 50);
    EXPECT_EQ(Stored(spool).size(), 50u);
    // Each process wrote segments of its own, named with its own id.
    std::map<std::string, int> byProcess;
    for (const testing::CLoggedRecord& record : testing::LoggedRecords(spool + "/" + metricsFolder)) {
        const std::string& name = record.segment;
        // A segment name begins with 19 digits and a dot, so the process id starts at index 20 and
        // runs to the next dot.
        ++byProcess[name.substr(20, name.find('.', 20) - 20)];
    }
    EXPECT_EQ(byProcess, (std::map<std::string, int>{{std::to_string(getpid()), 1 + stored},
                                                     {std::to_string(child), WEXITSTATUS(status)}}));
    // A process that comes later counts without a walk, and as full.
    EXPECT_EQ(StoreUpTo(spool, 51, 2), 1);
}

// The count file's bytes: magic, boot, files, bytes (spoolcount.cpp).
std::string WithFiles(std::string count, std::int64_t files)
{
    // Writes the number of files at offset 16, behind 8 bytes of magic and 8 of boot, in the
    // machine's own byte order. The string is a copy, so the caller's bytes stay as they were.
    std::memcpy(count.data() + 16, &files, sizeof files);
    return count;
}

// Replaces the count file in ways that must not be accepted, then stores under a limit of four
// while three messages wait. Several cases plant a count that is well formed but says 0 files: if
// it were believed, all three attempts would succeed, whereas a walk finds three and leaves room
// for one.
TEST(FileSpool, APlantedOrCorruptCountIsMadeAgainByAWalkAndNeverFollowed)
{
    const std::string precious = "another file of the user, kept\n";
    struct CCase {
        const char* what;
        std::function<void(const fs::path& count, const fs::path& victim, const std::string& good)> plant;
    };
    // The old file is removed first, so the bytes go into a new file and the one the spool made is
    // not rewritten in place.
    const auto write = [](const fs::path& path, const std::string& bytes, fs::perms mode) {
        fs::remove(path);
        std::ofstream(path, std::ios::binary) << bytes;
        fs::permissions(path, mode);
    };
    const CCase cases[] = {
        {"a link to another file", [](auto& count, auto& victim, auto&) {
             fs::remove(count);
             fs::create_symlink(victim, count);
         }},
        {"a hard link to another file", [](auto& count, auto& victim, auto&) {
             fs::remove(count);
             fs::create_hard_link(victim, count);
         }},
        {"a named pipe", [](auto& count, auto&, auto&) {
             fs::remove(count);
             ASSERT_EQ(mkfifo(count.c_str(), 0600), 0);
         }},
        {"empty", [&](auto& count, auto&, auto&) { write(count, "", fs::perms::owner_read | fs::perms::owner_write); }},
        {"too short", [&](auto& count, auto&, auto& good) {
             // 20 bytes end in the middle of the number of files, which starts at 16, so the magic
             // and the boot are whole but the figures are not.
             write(count, good.substr(0, 20), fs::perms::owner_read | fs::perms::owner_write);
         }},
        {"garbage", [&](auto& count, auto&, auto& good) {
             write(count, std::string(good.size(), '\xff'), fs::perms::owner_read | fs::perms::owner_write);
         }},
        {"readable by others", [&](auto& count, auto&, auto& good) {
             write(count, WithFiles(good, 0), fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
         }},
        {"from an earlier boot", [&](auto& count, auto&, auto& good) {
             std::string earlier = WithFiles(good, 0);
             // Byte 8 is the first of the boot field; changing one bit makes the count belong to
             // another boot while the rest stays valid.
             earlier[8] = static_cast<char>(earlier[8] ^ 1);
             write(count, earlier, fs::perms::owner_read | fs::perms::owner_write);
         }},
    };
    for (const CCase& planted : cases) {
        SCOPED_TRACE(planted.what);
        CTempFolder temp;
        const fs::path spool = temp.path + "/spool";
        const fs::path count = spool / ".vxmetrics-count";
        const fs::path victim = temp.path + "/victim";
        std::ofstream(victim) << precious;
        fs::permissions(victim, fs::perms::owner_read | fs::perms::owner_write);
        ASSERT_EQ(StoreUpTo(spool.string(), 10, 3), 3);
        planted.plant(count, victim, ReadFile(count));

        // Three files wait: a spool of four takes exactly one more.
        EXPECT_EQ(StoreUpTo(spool.string(), 4, 3), 1);
        EXPECT_EQ(ReadFile(victim), precious);
        // One link means that the planted hard link has been replaced by a new file, not just left
        // unused. The lstat below looks at the name itself, so a symbolic link left in place would
        // fail the check for a regular file.
        EXPECT_EQ(fs::hard_link_count(victim), 1u);
        struct stat info {};
        ASSERT_EQ(lstat(count.c_str(), &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode));
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        EXPECT_EQ(info.st_nlink, 1u);
    }

    // A folder in its place is refused, and left alone.
    CTempFolder temp;
    const fs::path spool = temp.path + "/spool";
    ASSERT_EQ(StoreUpTo(spool.string(), 10, 1), 1);
    fs::remove(spool / ".vxmetrics-count");
    fs::create_directory(spool / ".vxmetrics-count");
    std::ofstream(spool / ".vxmetrics-count/kept") << precious;
    try {
        CFileSpool(spool.string(), CSpoolLimits{}).Store(Message(u"x"));
        ADD_FAILURE() << "stored beside a folder in the count's place";
    } catch (const std::runtime_error& refused) {
        EXPECT_NE(std::string(refused.what()).find(".vxmetrics-count"), std::string::npos) << refused.what();
    }
    EXPECT_EQ(ReadFile(spool / ".vxmetrics-count/kept"), precious);
}

// The first spool has the removed count file open and could go on counting there: it would see 1,
// then 2, then 3, and take a fourth message in all. It has to change over to the new file, which
// also counts the other spool's message.
TEST(FileSpool, AStoreFollowsACountMadeAnewByAnotherProcess)
{
    CTempFolder temp;
    const std::string spool = temp.path + "/spool";
    CSpoolLimits limits;
    limits.maxFiles = 3;
    CFileSpool first(spool, limits, &SpoolNow);
    first.Store(Message(u"x"));
    // Removed by hand while in use, and made anew by the next process.
    fs::remove(spool + "/.vxmetrics-count");
    // This spool finds no count, so it has to find the first message by a walk before it adds its
    // own.
    CFileSpool(spool, limits).Store(Message(u"x"));
    PassSpoolTime(std::chrono::seconds(1)); // a store checks at most once a second that its count is the spool's
    EXPECT_NO_THROW(first.Store(Message(u"x")));
    EXPECT_THROW(first.Store(Message(u"x")), std::runtime_error) << "a fourth file was stored";
    EXPECT_EQ(Stored(spool).size(), 3u);
}

TEST(FileSpool, AWellFormedCountIsTakenWithoutAWalk)
{
    CTempFolder temp;
    const fs::path spool = temp.path + "/spool";
    ASSERT_EQ(StoreUpTo(spool.string(), 10, 3), 3);
    const fs::path count = spool / ".vxmetrics-count";
    const std::string good = ReadFile(count);
    // Opening for both reading and writing overwrites the bytes in place: the file is not
    // truncated or replaced, so its mode and length stay as the spool made them and only the
    // figure differs.
    std::fstream(count, std::ios::in | std::ios::out | std::ios::binary) << WithFiles(good, 0);
    // It says empty while three wait: four more go in, then it says full and
    // a walk finds seven.
    EXPECT_EQ(StoreUpTo(spool.string(), 4, 6), 4);
    // The seven messages now on disk leave one place under a limit of eight.
    EXPECT_EQ(StoreUpTo(spool.string(), 8, 3), 1);
}

// Works on the count alone, without a spool. The walk given here reports an empty disk, so
// whatever the figures show after a recount comes from reservations: stores that have been granted
// room but are not yet on disk.
TEST(FileSpool, AWalkAddsTheStoresUnderWayOfLiveProcessesOnly)
{
    CTempFolder temp;
    const int root = open(temp.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const auto nothingOnDisk = [] { return CSpoolFigures{0, 0}; };
    const std::shared_ptr<CSpoolCount> walker = CSpoolCount::Open(root, temp.path, nothingOnDisk);
    // A writer killed after its reservation, before its write.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const std::shared_ptr<CSpoolCount> own = CSpoolCount::Open(root, temp.path, nothingOnDisk);
        // The child ends with 100 bytes reserved and without reporting that they landed, as a
        // killed writer would. The wait below makes sure that it is gone before the recount, which
        // must then leave its reservation out.
        _exit(own->Reserve(100, 10, 1000) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // And one of a writer still storing.
    const std::shared_ptr<CSpoolCount> storing = CSpoolCount::Open(root, temp.path, nothingOnDisk);
    ASSERT_TRUE(storing->Reserve(7, 10, 1000));
    walker->Recount(nothingOnDisk);
    // One file of 7 bytes is the reservation of the live writer alone; with the dead child's it
    // would be two files and 107 bytes.
    EXPECT_EQ(walker->Figures(), (CSpoolFigures{1, 7}));
    // Once a store has landed, its message is for the walk to find and no longer counted as under
    // way. As the walk here still reports nothing, the figures drop to zero, which shows that it
    // is not counted twice.
    storing->Landed(7);
    walker->Recount(nothingOnDisk);
    EXPECT_EQ(walker->Figures(), (CSpoolFigures{0, 0}));
    close(root);
}

// The URL allows one message, so the first send is stored and the second fails with an error that
// names the folder. The statistics are compared as differences, so sends made by other tests in
// the same process do not matter.
TEST(FileTransport, SendsThroughThePublicInterfaceAndReportsAFullSpool)
{
    CTempFolder temp;
    testing::CTransportScope scope(MakeTransport("file:" + temp.path + "?fsync=1&max_files=1"));
    CVXMetricsw metric(CVXMetricsw::DOMAIN_NT, u"s", u"i", u"c", u"g", 1.0, false);
    const MessagingStats before = GetStats();
    ASSERT_TRUE(metric.SendMetricsValue().succeeded);
    const std::vector<std::string> files = Stored(temp.path);
    ASSERT_EQ(files.size(), 1u);
    const std::string body = files[0];
    EXPECT_EQ(testing::ReadElements(std::u16string(body.begin(), body.end())).size(), 7u);

    const SendMetricsResultw full = metric.SendMetricsValue();
    EXPECT_FALSE(full.succeeded);
    EXPECT_NE(testing::Utf8(full.errorMessage).find(temp.path), std::string::npos);
    const MessagingStats after = GetStats();
    EXPECT_EQ(after.spooled - before.spooled, 1u);
    EXPECT_EQ(after.handedOver - before.handedOver, 1u);
    EXPECT_EQ(after.failed - before.failed, 1u);
}

// A segment left locked would look to a relay as if more could still come. Both ways of ending
// must release it: Shutdown on a transport that still exists, and the destruction of a spool that
// was not closed.
TEST(FileTransport, ItsShutdownAndTheSpoolsEndCloseTheSegments)
{
    CTempFolder temp;
    const std::shared_ptr<CTransport> transport = MakeTransport("file:" + temp.path + "/a");
    transport->Send(Message(u"<a/>"));
    const std::string shutDown = temp.path + "/a/" + metricsFolder + "/log/" +
                                 testing::ReadLog(temp.path + "/a/" + metricsFolder).at(0).name;
    EXPECT_TRUE(IsBeingWritten(shutDown));
    transport->Shutdown(std::chrono::milliseconds(0));
    EXPECT_FALSE(IsBeingWritten(shutDown));

    // Declared outside the block, so the segment's path is still known after the spool has been
    // destroyed.
    std::string ended;
    {
        CFileSpool spool(temp.path + "/b", CSpoolLimits{});
        spool.Store(Message(u"<b/>"));
        ended = temp.path + "/b/" + metricsFolder + "/log/" + testing::ReadLog(temp.path + "/b/" + metricsFolder).at(0).name;
        EXPECT_TRUE(IsBeingWritten(ended));
    }
    EXPECT_FALSE(IsBeingWritten(ended));
}

// The refusal comes when the transport is made, not at the first send, so a mistyped option is
// noticed at once and not silently ignored. fsync=2 and max_files=ten are known options with
// values that do not fit them.
TEST(FileTransport, UrlsWithoutAFolderOrWithUnknownOptionsAreRefused)
{
    for (const char* url : {"file:", "file:/x?fsync=2", "file:/x?max_files=ten", "file:/x?colour=blue"}) {
        EXPECT_THROW(MakeTransport(url), std::invalid_argument) << url;
    }
}

} // namespace
} // namespace qel::messaging
