// vxmetrics-spool, end to end through the built tool: what it says about a
// spool filled by vxmetrics-send and then worked on (a file claimed, one set
// aside, a foreign file, a link), about the default spool, a spool never made
// and folders that are not spools; its JSON read back with a strict reader.
// It never writes anything.
#include "messaging/spool/filespool.h"
#include "messaging/spool/checkpoint.h"
#include "messaging/spool/recordframe.h"
#include "jsonvalue.h"
#include "support/old_spool.h"
#include "support/process.h"
#include "support/temp_folder.h"
#include "support/tool_commands.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace qel {
namespace {

namespace fs = std::filesystem;
using tools::CJsonValue;
using testing::CTempFolder;
using testing::metricsFolder;
using tools::ParseJson;
using testing::ReadFile;
using testing::RunProcess;
using testing::SendArguments;
using testing::spoolTool;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The line ends are dropped and a final newline adds no empty line: "a\nb\n" gives two lines, an
// empty text none. The tests count output lines on this basis.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Splits at any run of white space, so a table row can be compared without knowing its column
// widths. A cell with a blank in it becomes several words, as SET ASIDE does in the heading.
std::vector<std::string> Words(const std::string& line)
{
    std::vector<std::string> words;
    std::istringstream in(line);
    for (std::string word; in >> word;) {
        words.push_back(word);
    }
    return words;
}

// A directory iterator gives no fixed order. Sorting makes an index pick the same file on each
// run.
std::vector<std::string> SortedNames(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Everything under `folder`: each path with its kind, mode, last change and
// contents, to tell that nothing was written.
std::map<std::string, std::string> Snapshot(const fs::path& folder)
{
    std::map<std::string, std::string> snapshot;
    // Keyed by the full path, so a file that is added, removed or renamed changes the map just as
    // a changed one does.
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        struct stat info {};
        // lstat describes a link itself and does not follow it, so a link is recorded without
        // touching its target.
        lstat(entry.path().c_str(), &info);
        // The nanoseconds are there to show a rewrite within the same second. The access time is
        // left out, because merely reading a file may change it.
        std::string state = std::to_string(info.st_mode) + " " + std::to_string(info.st_mtime) + " " +
                            std::to_string(info.st_mtim.tv_nsec);
        if (S_ISREG(info.st_mode)) {
            state += " " + ReadFile(entry.path());
        }
        snapshot[entry.path().string()] = state;
    }
    return snapshot;
}

void SetLastChange(const fs::path& file, std::time_t time)
{
    // Sets the access time along with the last change, both in whole seconds since 1970.
    const utimbuf times{time, time};
    ASSERT_EQ(utime(file.c_str(), &times), 0) << file;
}

// A metric document as vxmetrics-send renders it.
std::string Document(const std::vector<std::string>& arguments)
{
    std::vector<std::string> printing = arguments;
    printing.push_back("--print");
    const auto printed = RunProcess(SendArguments(printing));
    EXPECT_EQ(printed.status, 0) << printed.err;
    // Drops the newline after the printed document, which is not part of it. With no output at all
    // the length wraps round to the largest value and the result is still an empty string.
    return printed.out.substr(0, printed.out.size() - 1);
}

// A spool of the old layout (one file per message) as the tests find it
// after some work: four metrics sent, the first claimed by a relay, the
// second set aside; a foreign file and a link left in new/; one metric under
// a second destination; a stray file at the root.
struct CWorkedSpool {
    explicit CWorkedSpool(const std::string& folder) : folder(folder), metrics(fs::path(folder) / metricsFolder)
    {
        testing::MakeOldSpool(folder, metricsFolder.string());
        for (int i = 0; i < 4; ++i) {
            // The digits before the first dot have a fixed width and end in i, so sorting by name
            // gives the messages in the order 0 to 3.
            const std::string name = "0170000000000000000" + std::to_string(i) + ".1_worked.000000000" +
                                     std::to_string(i);
            // The value and the instance both carry i, so a test can tell which message it sees.
            // NOTE holds what an output format has to escape or pass through: quotes, a backslash,
            // a tab, a newline and characters of two, four and three UTF-8 bytes.
            testing::WriteOldMessage(
                metrics / "new", name,
                Document({"--value", std::to_string(i), "--instance", "db" + std::to_string(i), "--date-time",
                          "01/02/2006 03:04:05:060", "--pair", "TABLE=order_lines", "--pair",
                          "NOTE=say \"hi\"\\\tthen\nnew line, caf\xC3\xA9 \xF0\x9F\x98\x80 \xE2\x80\xA8"}));
        }
        const std::vector<std::string> sent = SortedNames(metrics / "new");
        EXPECT_EQ(sent.size(), 4u);
        // Messages 0 and 1 are about to leave new/, so 2 and 3 are the ones left waiting. The show
        // test relies on this when it looks for db2 and db3.
        claimedName = sent[0];
        setAsideName = sent[1];
        waitingNames = {sent[2], sent[3]};
        fs::create_directories(metrics / "cur");
        // Moving the file from new/ to cur/ is all that makes it count as claimed; its name and
        // contents stay the same.
        fs::rename(metrics / "new" / claimedName, metrics / "cur" / claimedName);
        fs::create_directories(metrics / "bad");
        chmod((metrics / "bad").c_str(), 0700);
        fs::rename(metrics / "new" / setAsideName, metrics / "bad" / setAsideName);
        // The note lies beside the file it explains, with .why added to its name. The status test
        // checks that the pair counts as one message set aside.
        std::ofstream(metrics / "bad" / (setAsideName + ".why")) << "the target refused it\n";

        std::ofstream(metrics / "new" / foreignName) << "<html>not a metric</html>";
        // The link's target lies outside the spool and holds a telltale word. If the tool followed
        // the link, that word could turn up in its output, which the show test looks for.
        const std::string secret = folder + "/../secret";
        std::ofstream(secret) << "hunter2";
        fs::create_symlink(secret, metrics / "new" / linkName);
        std::ofstream(fs::path(folder) / "README") << "not part of the spool";

        // The oldest waiting metric, by its last change.
        SetLastChange(metrics / "new" / waitingNames[0], 1000000000);
        // Both times are later than that of the first waiting metric, so neither file may be
        // reported as the oldest.
        SetLastChange(metrics / "new" / waitingNames[1], 1500000000);
        SetLastChange(metrics / "new" / foreignName, 2000000000);

        testing::MakeOldSpool(folder, "OTHER/DEST");
        // The reverse of the four metrics above: host name and worker are set and there are no
        // data pairs. The name ends its digits in 9, so it sorts after those four and before the
        // foreign file and the link.
        testing::WriteOldMessage(
            fs::path(folder) / "OTHER/DEST/new", "01700000000000000009.1_other.0000000001",
            "<opv:Operations xmlns:opv=\"http://statvault.qel/OPV\" "
            "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
            "xsi:schemaLocation=\"http://statvault.qel/OPV OPVMultipleTransactionGroups.xsd\">"
            "<opv:Transactions><opv:Transaction><opv:Statement><METRIC_COLLECTION>"
            "<DOMAIN>UNIX</DOMAIN><SYSTEM>backup</SYSTEM><INSTANCE>nightly</INSTANCE>"
            "<METRIC_CONTEXT>duration</METRIC_CONTEXT>"
            "<METRIC_DATETIME>03/10/2006 14:05:09:250</METRIC_DATETIME>"
            "<GROUP_CONTACT>ops</GROUP_CONTACT><COUNT_VALUE>42.000</COUNT_VALUE>"
            "<HOSTNAME>h1</HOSTNAME><WORKER>w1</WORKER></METRIC_COLLECTION></opv:Statement>"
            "</opv:Transaction></opv:Transactions></opv:Operations>");
        otherName = SortedNames(fs::path(folder) / "OTHER/DEST/new").at(0);
        // 1200000000 is 2008-01-10T21:20:00Z, later than the 1000000000 (2001-09-09T01:46:40Z) of
        // the other destination, so the oldest of the whole spool is not found here.
        SetLastChange(fs::path(folder) / "OTHER/DEST/new" / otherName, 1200000000);
    }

    // The folder is passed in because the claimed file now lies in cur/ and no longer in new/.
    // file_size throws if the file is not where the test expects it.
    std::uint64_t SizeOf(const std::string& name, const char* messageFolder) const
    {
        return fs::file_size(metrics / messageFolder / name);
    }

    std::string folder;
    fs::path metrics;
    std::string claimedName;
    std::string setAsideName;
    std::vector<std::string> waitingNames;
    std::string otherName;
    // The nines make these two sort behind every metric, the foreign file (ending in 98) ahead of
    // the link (ending in 99). Both names are initialized before the constructor's body runs,
    // which already uses them.
    const std::string foreignName = "99999999999999999998.1_foreign.0000000001";
    const std::string linkName = "99999999999999999999.1_link.0000000001";
};

// The digits are compared as text, so a large byte count is not rounded by a conversion. A number
// written as a JSON string fails the check of its kind.
std::string Number(const CJsonValue& value)
{
    EXPECT_EQ(value.kind, CJsonValue::Kind::number);
    return value.text;
}

TEST(SpoolTool, StatusCountsEachDestinationAndWritesNothing)
{
    CTempFolder temp;
    const CWorkedSpool spool(temp.path + "/spool");
    // Taken before the tool runs for the first time and compared at the end of the test, so it
    // covers status and show, each as a table and as JSON.
    const auto before = Snapshot(spool.folder);

    const auto json = RunProcess({spoolTool, "--spool", spool.folder, "status", "--json"});
    EXPECT_EQ(json.status, 0) << json.err;
    ASSERT_EQ(Lines(json.out).size(), 1u) << json.out;
    const CJsonValue status = ParseJson(json.out);
    EXPECT_EQ(status["spool"].text, spool.folder);
    EXPECT_TRUE(status["exists"].boolean);
    const std::vector<CJsonValue>& destinations = status["destinations"].items;
    ASSERT_EQ(destinations.size(), 2u);

    // OTHER/DEST comes first although it was made second, so the list does not follow the order of
    // creation.
    const CJsonValue& other = destinations[0];
    EXPECT_EQ(other["destination"].text, "OTHER/DEST");
    EXPECT_EQ(Number(other["waiting"]), "1");
    EXPECT_EQ(other["oldestWaiting"].text, "2008-01-10T21:20:00Z");
    EXPECT_EQ(Number(other["claimed"]), "0");
    EXPECT_EQ(Number(other["setAside"]), "0");

    const CJsonValue& metrics = destinations[1];
    EXPECT_EQ(metrics["destination"].text, metricsFolder.string());
    // Two metrics, the foreign file and the link wait in new/; a link has no
    // bytes of its own.
    EXPECT_EQ(Number(metrics["waiting"]), "4");
    const std::uint64_t waitingBytes = spool.SizeOf(spool.waitingNames[0], "new") +
                                       spool.SizeOf(spool.waitingNames[1], "new") +
                                       spool.SizeOf(spool.foreignName, "new");
    EXPECT_EQ(Number(metrics["waitingBytes"]), std::to_string(waitingBytes));
    EXPECT_EQ(metrics["oldestWaiting"].text, "2001-09-09T01:46:40Z");
    // The age depends on when the test runs: it must be the current time less 1000000000. Five
    // seconds either way allow for the time between the tool's look at the clock and this one.
    const long long age = std::stoll(Number(metrics["oldestWaitingAgeSeconds"]));
    EXPECT_GE(age, static_cast<long long>(std::time(nullptr)) - 1000000000 - 5);
    EXPECT_LE(age, static_cast<long long>(std::time(nullptr)) - 1000000000 + 5);
    EXPECT_EQ(Number(metrics["claimed"]), "1");
    EXPECT_EQ(Number(metrics["claimedBytes"]), std::to_string(spool.SizeOf(spool.claimedName, "cur")));
    EXPECT_EQ(Number(metrics["setAside"]), "1") << "its note is not counted";

    const CJsonValue& total = status["total"];
    // The sum over both destinations, 1 + 4 = 5, with the earlier of their two oldest times.
    EXPECT_EQ(Number(total["waiting"]), "5");
    EXPECT_EQ(total["oldestWaiting"].text, "2001-09-09T01:46:40Z");
    EXPECT_EQ(Number(total["claimed"]), "1");
    EXPECT_EQ(Number(total["setAside"]), "1");
    // The stray README is reported but does not change the exit status of status, which was 0
    // above. For show the same file leads to status 3.
    ASSERT_EQ(status["problems"].items.size(), 1u);
    EXPECT_EQ(status["problems"].items[0].text, spool.folder + "/README is a file outside the message folders");

    // Here the command stands before --spool, the other way round from the first call; the tool
    // accepts both orders.
    const auto table = RunProcess({spoolTool, "status", "--spool", spool.folder});
    EXPECT_EQ(table.status, 0) << table.err;
    const std::vector<std::string> lines = Lines(table.out);
    ASSERT_GE(lines.size(), 5u) << table.out;
    EXPECT_EQ(lines[0], "spool " + spool.folder);
    EXPECT_EQ(Words(lines[1]), (std::vector<std::string>{"DESTINATION", "WAITING", "BYTES", "OLDEST", "CLAIMED",
                                                         "BYTES", "SET", "ASIDE"}));
    EXPECT_EQ(lines[2].rfind("OTHER/DEST  ", 0), 0u) << lines[2];
    // The oldest is years old: its age is in days and hours.
    const std::vector<std::string> expected = {metricsFolder.string(),
                                               "4",
                                               std::to_string(waitingBytes),
                                               std::to_string(age / 86400) + "d",
                                               std::to_string(age % 86400 / 3600) + "h",
                                               "1",
                                               std::to_string(spool.SizeOf(spool.claimedName, "cur")),
                                               "1"};
    // The age is the one from the JSON output, split into whole days and the hours left over:
    // 90000 seconds would be 1d and 1h. Split into words, the two parts are separate entries.
    EXPECT_EQ(Words(lines[3]), expected) << lines[3];
    EXPECT_EQ(lines[4].rfind("(all)  ", 0), 0u) << lines[4];
    EXPECT_TRUE(
        Contains(table.err, "vxmetrics-spool: " + spool.folder + "/README is a file outside the message folders"))
        << table.err;
    // A relay's state file named but not there is said so, not passed over.
    const auto noRelay =
        RunProcess({spoolTool, "status", "--spool", spool.folder, "--relay-status", temp.path + "/relay.json"});
    // A missing relay state file is only mentioned in the output; it is no error for the exit
    // status.
    EXPECT_EQ(noRelay.status, 0) << noRelay.err;
    EXPECT_TRUE(Contains(noRelay.out, "relay: no state in " + temp.path + "/relay.json")) << noRelay.out;

    // The results of these two runs are not looked at. They are here so that the snapshot below
    // also covers show.
    RunProcess({spoolTool, "--spool", spool.folder, "show"});
    RunProcess({spoolTool, "--spool", spool.folder, "show", "--json"});
    EXPECT_EQ(Snapshot(spool.folder), before);
}

TEST(SpoolTool, ShowListsTheWaitingMetricsOldestFirstAndWhatItCannotRead)
{
    CTempFolder temp;
    const CWorkedSpool spool(temp.path + "/spool");
    const std::string note = "say \"hi\"\\\tthen\nnew line, caf\xC3\xA9 \xF0\x9F\x98\x80 \xE2\x80\xA8";

    const auto json = RunProcess({spoolTool, "--spool", spool.folder, "show", "--json"});
    // Exit status 3 although everything readable was shown: two waiting files could not be read,
    // and a stray file lies at the root.
    EXPECT_EQ(json.status, 3) << json.err;
    EXPECT_FALSE(Contains(json.out, "hunter2"));
    const std::vector<std::string> lines = Lines(json.out);
    ASSERT_EQ(lines.size(), 5u) << json.out;
    std::vector<CJsonValue> shown;
    for (const std::string& line : lines) {
        shown.push_back(ParseJson(line));
    }
    // Oldest first by name, whatever the destination.
    const std::pair<std::string, std::string> order[] = {
        {metricsFolder.string(), spool.waitingNames[0]},
        {metricsFolder.string(), spool.waitingNames[1]},
        {"OTHER/DEST", spool.otherName},
        {metricsFolder.string(), spool.foreignName},
        {metricsFolder.string(), spool.linkName},
    };
    for (std::size_t i = 0; i < shown.size(); ++i) {
        EXPECT_EQ(shown[i]["destination"].text, order[i].first) << i;
        EXPECT_EQ(shown[i]["file"].text, order[i].second) << i;
    }
    // Messages 0 and 1 were claimed and set aside, so entry i shows message i + 2: db2 with the
    // count 2.000, then db3 with 3.000.
    for (std::size_t i = 0; i < 2; ++i) {
        const CJsonValue& metric = shown[i];
        EXPECT_EQ(metric["domain"].text, "DATABASE");
        EXPECT_EQ(metric["system"].text, "orders");
        EXPECT_EQ(metric["instance"].text, "db" + std::to_string(i + 2));
        EXPECT_EQ(metric["context"].text, "rows");
        EXPECT_EQ(metric["dateTime"].text, "01/02/2006 03:04:05:060");
        EXPECT_EQ(metric["groupContact"].text, "dba");
        EXPECT_EQ(metric["count"].text, std::to_string(i + 2) + ".000");
        // An element the document does not have is shown as an empty text, not left out of the
        // JSON.
        EXPECT_EQ(metric["hostName"].text, "");
        EXPECT_EQ(metric["worker"].text, "");
        const std::vector<std::pair<std::string, CJsonValue>>& pairs = metric["dataPairs"].members;
        ASSERT_EQ(pairs.size(), 2u);
        // The pairs come in the order of their keys, NOTE before TABLE, although TABLE was given
        // first when the metric was rendered.
        EXPECT_EQ(pairs[0].first, "NOTE");
        // The reader has undone the JSON escapes, so equality means that quotes, control
        // characters and multi-byte characters all came through unchanged.
        EXPECT_EQ(pairs[0].second.text, note);
        EXPECT_EQ(pairs[1].first, "TABLE");
        EXPECT_EQ(pairs[1].second.text, "order_lines");
    }
    EXPECT_EQ(shown[2]["domain"].text, "UNIX");
    EXPECT_EQ(shown[2]["hostName"].text, "h1");
    EXPECT_EQ(shown[2]["worker"].text, "w1");
    EXPECT_TRUE(shown[2]["dataPairs"].members.empty());
    EXPECT_EQ(shown[3]["error"].text, "metric document: at offset 1, \"html>not a metric</html>\" where "
                                      "\"opv:Operations xmlns:opv\" belongs, in the envelope's start tag");
    // A file that cannot be read gets an `error` in place of the metric's fields. Its destination
    // and file name are still there, as checked above.
    EXPECT_FALSE(shown[3].Has("domain"));
    EXPECT_EQ(shown[4]["error"].text, "it is a symbolic link, not a message");
    EXPECT_TRUE(Contains(json.err, "vxmetrics-spool: 2 waiting files could not be read as a metric document"))
        << json.err;
    EXPECT_TRUE(Contains(json.err, "README is a file outside the message folders")) << json.err;

    const auto table = RunProcess({spoolTool, "--spool", spool.folder, "show"});
    EXPECT_EQ(table.status, 3) << table.err;
    EXPECT_FALSE(Contains(table.out, "hunter2"));
    const std::vector<std::string> rows = Lines(table.out);
    // A heading, the three readable metrics and one line for each of the two files that cannot be
    // read.
    ASSERT_EQ(rows.size(), 6u) << table.out;
    // Two destinations: each row names its own.
    EXPECT_EQ(rows[0].rfind("DESTINATION  ", 0), 0u) << rows[0];
    EXPECT_TRUE(Contains(rows[0], "DOMAIN  ")) << rows[0];
    EXPECT_TRUE(Contains(rows[0], "DATE-TIME")) << rows[0];
    EXPECT_TRUE(Contains(rows[0], "DATA PAIRS")) << rows[0];
    EXPECT_TRUE(Contains(rows[1], "DATABASE  orders  db2")) << rows[1];
    // The tab and the newline are written as a backslash with t or n, which keeps the metric on
    // one row. The value's own backslash is not doubled: of the two before the first t, one is the
    // value's and one belongs to the tab.
    EXPECT_TRUE(Contains(rows[1], "01/02/2006 03:04:05:060   2.000  NOTE=say \"hi\"\\\\tthen\\nnew line")) << rows[1];
    EXPECT_TRUE(Contains(rows[3], "UNIX")) << rows[3];
    EXPECT_EQ(rows[4], "! " + metricsFolder.string() + "/new/" + spool.foreignName +
                           ": cannot be read: metric document: at offset 1, \"html>not a metric</html>\" where "
                           "\"opv:Operations xmlns:opv\" belongs, in the envelope's start tag");
    EXPECT_EQ(rows[5], "! " + metricsFolder.string() + "/new/" + spool.linkName +
                           ": cannot be read: it is a symbolic link, not a message");

    // --limit: the oldest only, and a word on the rest.
    const auto limited = RunProcess({spoolTool, "--spool", spool.folder, "show", "--json", "--limit", "2"});
    EXPECT_EQ(limited.status, 3) << "the stray README is still reported: " << limited.err;
    EXPECT_EQ(Lines(limited.out).size(), 2u) << limited.out;
    // With --json this note goes to standard error, so standard output holds nothing but metrics.
    // Of five waiting files two are shown, which leaves 3.
    EXPECT_TRUE(Contains(limited.err, "(3 more waiting; a higher --limit shows them)")) << limited.err;
    // With the stray file gone and the unreadable ones beyond the limit, nothing is left to report
    // and show ends with 0.
    fs::remove(fs::path(spool.folder) / "README");
    const auto clean = RunProcess({spoolTool, "--spool", spool.folder, "show", "--limit", "1"});
    EXPECT_EQ(clean.status, 0) << clean.err;
    // The heading, one metric and the note. Without --json the note is the last line of standard
    // output.
    EXPECT_EQ(Lines(clean.out).size(), 3u) << clean.out;
    EXPECT_EQ(Lines(clean.out).back(), "(4 more waiting; a higher --limit shows them)");
}

// A segment of the log written by hand: `frames` one after the other, its
// writer gone (no lock held).
void WriteSegment(const fs::path& log, const std::string& name, const std::string& frames)
{
    fs::create_directories(log);
    // The mode that create_directories gives depends on the umask; this sets it to 0700 in any
    // case.
    chmod(log.c_str(), 0700);
    testing::WriteOldMessage(log, name, frames);
}

// Gives the bytes of one record as they stand in a segment. Their size is what the tests add up to
// find where the next record begins.
std::string Frame(const std::string& id, const std::string& document)
{
    std::string frame;
    messaging::FrameRecord(id, "", document, frame);
    return frame;
}

// A spool after the log came: two segments of one destination, the first
// partly delivered (its checkpoint past its first record), the second with a
// damaged record between two whole ones and a foreign file beside them; an
// old-layout file in new/ of the same destination and of another one.
struct CLoggedSpool {
    explicit CLoggedSpool(const std::string& folder) : folder(folder), log(fs::path(folder) / metricsFolder / "log")
    {
        testing::MakeOldSpool(folder, metricsFolder.string());
        testing::MakeOldSpool(folder, "OTHER/DEST");
        for (int i = 0; i < 6; ++i) {
            // Documents 0 to 4 go into the log as records; document 5 is the contents of both
            // old-layout files.
            documents.push_back(Document({"--value", std::to_string(i), "--instance", "db" + std::to_string(i)}));
        }
        testing::WriteOldMessage(fs::path(folder) / metricsFolder / "new", oldNames[0], documents[5]);
        // Later than the 1600000000 in the first segment's name, so the oldest waiting message has
        // to come from the log and not from this file.
        SetLastChange(fs::path(folder) / metricsFolder / "new" / oldNames[0], 1700000000);
        testing::WriteOldMessage(fs::path(folder) / "OTHER/DEST/new", oldNames[1], documents[5]);
        for (int i = 0; i < 5; ++i) {
            frames.push_back(Frame("id-" + std::to_string(i), documents[static_cast<std::size_t>(i)]));
        }
        WriteSegment(log, firstSegment + ".seg", frames[0] + frames[1] + frames[2]);
        {
            const int folderFd = open(log.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            // The position is a byte offset in the segment. The size of the first frame puts it
            // just behind id-0, so reading goes on with id-1. The temporary object is gone at the
            // end of this statement, before the folder's descriptor is closed.
            messaging::CCheckpoint(folderFd, firstSegment + ".pos", true, "checkpoint").Write(frames[0].size(), 1);
            close(folderFd);
        }
        damaged = Frame("id-damaged", documents[4]);
        // Changes one bit of the last byte. The length of the record stays right, so a reader can
        // step over it and find id-4 behind it, while the checksum no longer fits.
        damaged.back() = static_cast<char>(damaged.back() ^ 0x20);
        WriteSegment(log, secondSegment + ".seg", frames[3] + damaged + frames[4]);
        testing::WriteOldMessage(log, "notes.txt", "not a segment");
        // Has to come after all the files are written, as it counts what lies in the spool: five
        // records behind the checkpoint and two old files make 7.
        messaging::CFileSpool(folder, messaging::CSpoolLimits{}).Recount(); // the shared count
    }

    // All the records except id-0, which lies before the checkpoint. The damaged one is included,
    // since it still takes up its place in the log and counts as waiting until it is set aside.
    std::uint64_t LeftInLog() const
    {
        return frames[1].size() + frames[2].size() + frames[3].size() + damaged.size() + frames[4].size();
    }

    std::string folder;
    fs::path log;
    std::vector<std::string> documents;
    std::vector<std::string> frames;
    std::string damaged;
    // Both names sort by their leading digits, so the file of the metrics' destination comes
    // before the one under OTHER/DEST.
    const std::string oldNames[2] = {"01700000000000000001.1_old.0000000001", "01700000000000000002.1_old.0000000002"};
    // The digits before the first dot are the opening time in nanoseconds since 1970: 1600000000
    // seconds followed by nine zeros. They also put the two segments in order.
    const std::string firstSegment = "01600000000000000000.1.00000000000000aa";  // opened 2020-09-13T12:26:40Z
    const std::string secondSegment = "01600000010000000000.1.00000000000000bb"; // ten seconds later
};

TEST(SpoolTool, StatusShowAndVerifyReadTheLogBesideTheOldFilesAndWriteNothing)
{
    CTempFolder temp;
    const CLoggedSpool spool(temp.path + "/spool");
    const auto before = Snapshot(spool.folder);

    // status: the log after its checkpoints, the whole from the shared count
    // (one destination has a log: its records are the count less the old
    // files); without a count, by hopping from header to header.
    for (const bool withCount : {true, false}) {
        SCOPED_TRACE(withCount ? "with the shared count" : "without it");
        if (!withCount) {
            // This is why the pass with the count comes first. The tool writes nothing, so the
            // file does not come back for the second pass.
            fs::remove(fs::path(spool.folder) / ".vxmetrics-count");
        }
        const auto json = RunProcess({spoolTool, "--spool", spool.folder, "status", "--json"});
        EXPECT_EQ(json.status, 0) << json.err;
        const CJsonValue status = ParseJson(json.out);
        const std::vector<CJsonValue>& destinations = status["destinations"].items;
        ASSERT_EQ(destinations.size(), 2u);
        const CJsonValue& metrics = destinations[1];
        EXPECT_EQ(metrics["destination"].text, metricsFolder.string());
        // Five records in the log and one old file. Both ways must agree: the shared count gives 7
        // - 2 old files = 5 records, and the headers give 2 in the first segment behind the
        // checkpoint and 3 in the second.
        EXPECT_EQ(Number(metrics["waiting"]), "6");
        EXPECT_EQ(Number(metrics["inLog"]), "5");
        EXPECT_EQ(Number(metrics["inLogBytes"]), std::to_string(spool.LeftInLog()));
        // Records count with their framing, the old file only with its bare document, as each
        // takes up its space on disk.
        EXPECT_EQ(Number(metrics["waitingBytes"]), std::to_string(spool.LeftInLog() + spool.documents[5].size()));
        EXPECT_EQ(Number(metrics["segments"]), "2");
        EXPECT_EQ(Number(metrics["oldFiles"]), "1");
        // Taken from the name of the first segment, not from any file's last change; the old
        // file's time is later.
        EXPECT_EQ(metrics["oldestWaiting"].text, "2020-09-13T12:26:40Z");
        EXPECT_EQ(Number(destinations[0]["waiting"]), "1");
        EXPECT_EQ(Number(destinations[0]["inLog"]), "0");
        EXPECT_EQ(Number(status["total"]["waiting"]), "7");
        if (withCount) {
            // Only in the first pass, because the second one starts by removing a file that the
            // snapshot holds.
            EXPECT_EQ(Snapshot(spool.folder), before);
            EXPECT_EQ(Number(status["counted"]["messages"]), "7");
            EXPECT_EQ(Number(status["counted"]["bytes"]),
                      std::to_string(spool.LeftInLog() + 2 * spool.documents[5].size()));
        } else {
            // Without the count file the value is null and not 0, so an unknown count cannot be
            // taken for an empty spool.
            EXPECT_EQ(status["counted"].kind, CJsonValue::Kind::null);
        }
        ASSERT_EQ(status["problems"].items.size(), 1u);
        EXPECT_TRUE(Contains(status["problems"].items[0].text, "/log/notes.txt: it is not a segment of the log"));
    }
    // A fresh snapshot, as the test itself has removed the count file since the first one.
    const auto afterStatus = Snapshot(spool.folder);

    // show: the old files first, then the records in the order of their
    // segments; the damaged stretch with its reason.
    const auto json = RunProcess({spoolTool, "--spool", spool.folder, "show", "--json"});
    EXPECT_EQ(json.status, 3) << json.err;
    const std::vector<std::string> lines = Lines(json.out);
    // Two old files and five stretches of the log. The record before the checkpoint is not shown.
    ASSERT_EQ(lines.size(), 7u) << json.out;
    std::vector<CJsonValue> shown;
    for (const std::string& line : lines) {
        shown.push_back(ParseJson(line));
    }
    EXPECT_EQ(shown[0]["file"].text, spool.oldNames[0]);
    // A message of the old layout carries no id of its own, so its file name serves as one.
    EXPECT_EQ(shown[0]["id"].text, spool.oldNames[0]);
    EXPECT_EQ(shown[1]["destination"].text, "OTHER/DEST");
    const std::string first = "log/" + spool.firstSegment + ".seg";
    const std::string second = "log/" + spool.secondSegment + ".seg";
    // Offsets count from the start of the segment and not from the checkpoint, so the first one
    // shown is the size of id-0. The entry with an empty id is the damaged record.
    const std::tuple<std::string, std::uint64_t, std::string> records[] = {
        {first, spool.frames[0].size(), "id-1"},
        {first, spool.frames[0].size() + spool.frames[1].size(), "id-2"},
        {second, 0, "id-3"},
        {second, spool.frames[3].size(), ""},
        {second, spool.frames[3].size() + spool.damaged.size(), "id-4"},
    };
    for (std::size_t i = 0; i < 5; ++i) {
        const CJsonValue& metric = shown[2 + i];
        SCOPED_TRACE(lines[2 + i]);
        EXPECT_EQ(metric["destination"].text, metricsFolder.string());
        EXPECT_EQ(metric["file"].text, std::get<0>(records[i]));
        EXPECT_EQ(Number(metric["offset"]), std::to_string(std::get<1>(records[i])));
        if (std::get<2>(records[i]).empty()) {
            EXPECT_EQ(metric["error"].text,
                      "a record fails its checksum (" + std::to_string(spool.damaged.size()) + " bytes)");
            continue;
        }
        EXPECT_EQ(metric["id"].text, std::get<2>(records[i]));
        EXPECT_EQ(metric["domain"].text, "DATABASE");
        // The number behind "id-" is also that of the instance: id-3 holds the document of db3.
        // This ties each id to its own contents.
        const std::string instance = std::get<2>(records[i]).substr(3);
        EXPECT_EQ(metric["instance"].text, "db" + instance);
    }
    EXPECT_TRUE(Contains(json.err, "1 stretch of the log could not be read")) << json.err;
    // Seven entries less the three shown leave 4; the damaged stretch counts among them.
    const auto limited = RunProcess({spoolTool, "--spool", spool.folder, "show", "--limit", "3"});
    EXPECT_TRUE(Contains(limited.out, "(4 more waiting; a higher --limit shows them)")) << limited.out;

    // verify: what a relay would set aside, where, and why; exit status 3.
    const auto verified = RunProcess({spoolTool, "--spool", spool.folder, "verify", "--json"});
    EXPECT_EQ(verified.status, 3) << verified.err;
    const CJsonValue report = ParseJson(verified.out);
    // The whole records behind the checkpoint: id-1, id-2, id-3 and id-4. The damaged one appears
    // among the findings instead.
    EXPECT_EQ(Number(report["records"]), "4");
    EXPECT_EQ(Number(report["segments"]), "2");
    // The two files of the old layout, one in each destination. The foreign notes.txt is not among
    // them.
    EXPECT_EQ(Number(report["files"]), "2");
    const std::vector<CJsonValue>& findings = report["setAside"].items;
    ASSERT_EQ(findings.size(), 2u) << verified.out;
    EXPECT_EQ(findings[0]["file"].text, "log/notes.txt");
    // The finding is the file as a whole, so there is no offset within it; a null keeps that apart
    // from offset 0, the start of a segment.
    EXPECT_EQ(findings[0]["offset"].kind, CJsonValue::Kind::null);
    EXPECT_EQ(findings[1]["destination"].text, metricsFolder.string());
    EXPECT_EQ(findings[1]["file"].text, second);
    EXPECT_EQ(Number(findings[1]["offset"]), std::to_string(spool.frames[3].size()));
    EXPECT_EQ(Number(findings[1]["size"]), std::to_string(spool.damaged.size()));
    EXPECT_EQ(findings[1]["reason"].text, "a record fails its checksum");
    const auto text = RunProcess({spoolTool, "--spool", spool.folder, "verify"});
    EXPECT_EQ(text.status, 3);
    EXPECT_TRUE(Contains(text.out, spool.folder + "/" + metricsFolder.string() + "/" + second + " at offset " +
                                       std::to_string(spool.frames[3].size()) + " (" +
                                       std::to_string(spool.damaged.size()) + " bytes): a record fails its checksum\n"))
        << text.out;
    EXPECT_TRUE(Contains(text.out, "4 records in 2 segments and 2 files of the old layout checked; 2 would be set "
                                   "aside (nothing was moved)"))
        << text.out;
    // Shows that show and verify only report: the damaged record and the foreign file are still
    // where they were.
    EXPECT_EQ(Snapshot(spool.folder), afterStatus);

    // Nothing to set aside: 0.
    fs::remove(spool.log / "notes.txt");
    // The damaged record goes with its segment. What is left is the first segment and the two old
    // files, all whole, so the exit status drops from 3 to 0.
    fs::remove(spool.log / (spool.secondSegment + ".seg"));
    const auto clean = RunProcess({spoolTool, "--spool", spool.folder, "verify"});
    EXPECT_EQ(clean.status, 0) << clean.out << clean.err;
    EXPECT_TRUE(Contains(clean.out, "nothing would be set aside")) << clean.out;
}

TEST(SpoolTool, TheDefaultSpoolIsTheLibrarysAndOneNeverMadeHasNothingWaiting)
{
    CTempFolder temp;
    const std::string home = temp.path + "/home";
    const std::string state = temp.path + "/state";
    struct Case {
        std::vector<std::string> environment;
        std::string spool;
    };
    // Only an absolute XDG_STATE_HOME is used. An empty or a relative one counts as not set, and
    // the folder under HOME takes its place.
    const Case cases[] = {
        {{"XDG_STATE_HOME=" + state, "HOME=" + home}, state + "/vxmetrics/spool"},
        {{"XDG_STATE_HOME=", "HOME=" + home}, home + "/.local/state/vxmetrics/spool"},
        {{"XDG_STATE_HOME=relative/state", "HOME=" + home}, home + "/.local/state/vxmetrics/spool"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.spool);
        const auto status = RunProcess({spoolTool, "status", "--json"}, c.environment);
        EXPECT_EQ(status.status, 0) << status.err;
        const CJsonValue parsed = ParseJson(status.out);
        EXPECT_EQ(parsed["spool"].text, c.spool);
        EXPECT_FALSE(parsed["exists"].boolean);
        EXPECT_TRUE(parsed["destinations"].items.empty());
        EXPECT_EQ(Number(parsed["total"]["waiting"]), "0");
        // With nothing waiting there is no oldest time, so the field is null rather than some
        // date.
        EXPECT_TRUE(parsed["total"]["oldestWaiting"].IsNull());

        const auto table = RunProcess({spoolTool, "status"}, c.environment);
        EXPECT_EQ(table.status, 0);
        EXPECT_EQ(table.out, "spool " + c.spool + ": nothing is waiting (the spool does not exist yet)\n");
        const auto show = RunProcess({spoolTool, "show"}, c.environment);
        EXPECT_EQ(show.status, 0);
        EXPECT_EQ(show.out, "nothing is waiting in " + c.spool + " (the spool does not exist yet)\n");
        const auto lines = RunProcess({spoolTool, "show", "--json"}, c.environment);
        EXPECT_EQ(lines.status, 0);
        // No line at all, as each line stands for one metric; the words about the missing spool
        // belong to the table form.
        EXPECT_EQ(lines.out, "");
        // Looking at a spool must not make it. The send further down also relies on starting
        // without one.
        EXPECT_FALSE(fs::exists(c.spool));
    }

    // What the library stores by default is what the tool shows.
    const std::vector<std::string> environment = {"XDG_STATE_HOME=" + state, "QBUS_URL="};
    // The sender and the tool get the same environment and no folder by name, so the metric is
    // found only if both work out the same default.
    ASSERT_EQ(RunProcess(SendArguments({"--value", "7"}), environment).status, 0);
    const auto shown = RunProcess({spoolTool, "show", "--json"}, environment);
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_EQ(ParseJson(shown.out)["count"].text, "7.000");

    // An empty folder is a spool not yet made.
    const std::string empty = temp.path + "/empty";
    fs::create_directories(empty);
    // Sets the mode whatever the umask is, since a folder that group or others may write to is
    // refused, as the next test shows.
    chmod(empty.c_str(), 0700);
    const auto status = RunProcess({spoolTool, "--spool", empty, "status", "--json"});
    EXPECT_EQ(status.status, 0) << status.err;
    // Unlike the spool never made, the folder is there, so `exists` is true and the message below
    // lacks the words about a missing spool.
    EXPECT_TRUE(ParseJson(status.out)["exists"].boolean);
    const auto show = RunProcess({spoolTool, "--spool", empty, "show"});
    EXPECT_EQ(show.status, 0) << show.err;
    EXPECT_EQ(show.out, "nothing is waiting in " + empty + "\n");
    // The tool accepts the empty folder but does not leave a marker or anything else in it.
    EXPECT_TRUE(fs::is_empty(empty));
}

TEST(SpoolTool, AFolderThatIsNotASpoolIsRefusedAndLeftAlone)
{
    CTempFolder temp;
    const std::string spool = temp.path + "/spool";
    // A real spool made by a real send. The cases of the folder inside a spool and of the link
    // both need it.
    ASSERT_EQ(RunProcess(SendArguments({"--value", "1", "--transport", "file:" + spool})).status, 0);
    const std::string other = temp.path + "/other";
    fs::create_directories(other);
    std::ofstream(other + "/notes.txt") << "x";
    const std::string old = temp.path + "/old";
    // Has the folders of a spool but no marker, which sets it apart from the folder above that
    // merely holds a stray file.
    fs::create_directories(fs::path(old) / metricsFolder / "new");
    const std::string open = temp.path + "/open";
    fs::create_directories(open);
    // The umask could take away the write bits when the folder is made, so the mode is set
    // afterwards.
    chmod(open.c_str(), 0777);
    const std::string link = temp.path + "/link";
    fs::create_directory_symlink(spool, link);

    struct Case {
        std::string folder;
        std::string error;
    };
    const Case cases[] = {
        {other, other + " is not a spool (no .vxmetrics-spool marker; " + other +
                    "/notes.txt is a file outside the message folders)"},
        {spool + "/QEL/MFG", spool + "/QEL/MFG is a folder inside the spool " + spool + ", not a spool; give --spool " +
                                 spool + " to look at it"},
        {old, old +
                  " is laid out as a spool but has no .vxmetrics-spool marker, so it was made before spools were "
                  "marked; check its layout and adopt it with:\n  vxmetrics-relay --adopt --spool " +
                  old},
        {open, open + " is writable by group or others (mode 0777); make it private with chmod 700"},
        {link, link + " is a symbolic link; a spool folder must be a real folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        // Covers the whole temporary folder and not just the one refused, so a change to the
        // link's target or to the enclosing spool would show as well.
        const auto before = Snapshot(temp.path);
        for (const char* command : {"status", "show"}) {
            const auto result = RunProcess({spoolTool, "--spool", c.folder, command});
            EXPECT_EQ(result.status, 2) << command;
            // The whole of standard error is compared, so the tool must say this once and nothing
            // more.
            EXPECT_EQ(result.err, "vxmetrics-spool: " + c.error + "\n") << command;
            // A refused folder gives no output at all, so a caller cannot take the refusal for an
            // empty spool.
            EXPECT_EQ(result.out, "") << command;
        }
        EXPECT_EQ(Snapshot(temp.path), before);
    }
}

TEST(SpoolTool, UsageErrorsAndHelp)
{
    CTempFolder temp;
    // Keeps the default spool inside the temporary folder, so that no run here looks at the spool
    // of the user who runs the tests.
    const std::vector<std::string> environment = {"XDG_STATE_HOME=" + temp.path};
    // Among these, --limit with status has a good number and is still refused, as the option
    // belongs to show. The lowest limit accepted cannot be 0, and --spool needs a folder behind
    // it.
    const std::vector<std::string> usage[] = {
        {spoolTool},
        {spoolTool, "relay"},
        {spoolTool, "status", "extra"},
        {spoolTool, "show", "--limit", "0"},
        {spoolTool, "show", "--limit", "many"},
        {spoolTool, "status", "--limit", "1"},
        {spoolTool, "--spool"},
    };
    for (const std::vector<std::string>& arguments : usage) {
        SCOPED_TRACE(arguments.size() > 1 ? arguments[1] : "(nothing)");
        const auto result = RunProcess(arguments, environment);
        // The same exit status as for a folder that is refused; 3 is kept for a spool that was
        // read but has something wrong in it.
        EXPECT_EQ(result.status, 2) << result.err;
        EXPECT_FALSE(result.err.empty());
    }
    const auto help = RunProcess({spoolTool, "--help"}, environment);
    EXPECT_EQ(help.status, 0);
    for (const char* word : {"--spool", "status", "show", "Exit status"}) {
        EXPECT_TRUE(Contains(help.out, word)) << word;
    }
    // Help asked for behind a command describes that command's own options, and no spool is needed
    // for it.
    const auto showHelp = RunProcess({spoolTool, "show", "--help"}, environment);
    EXPECT_EQ(showHelp.status, 0);
    EXPECT_TRUE(Contains(showHelp.out, "--limit"));
    EXPECT_TRUE(Contains(showHelp.out, "--json"));
}

} // namespace
} // namespace qel
