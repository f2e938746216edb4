// vxmetrics-relay reading the spool's log: damage and files that are not
// segments set aside with their reason while the rest flows, checkpoints
// where a relay goes on, segments another relay holds passed over, live
// segments followed at their tail and removed once done, and a segment met
// before its writer locked it.
#include "messaging/spool/filetransport.h"
#include "messaging/spool/checkpoint.h"
#include "messaging/spool/segmentfiles.h"
#include "messaging/spool/segmentwriter.h"
#include "messaging/url/transporturl.h"
#include "support/process.h"
#include "support/segment_files.h"
#include "support/spool_contents.h"
#include "support/temp_folder.h"
#include "support/tool_commands.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

namespace qel {
namespace {

namespace fs = std::filesystem;
using testing::CTempFolder;
using testing::FileNamesIn;
using testing::CTestSegmentWriter;
using testing::metricsFolder;
using testing::ReadFile;
using testing::relayTool;
using testing::RunProcess;
using testing::SendArguments;
using testing::StoredDocuments;

// `count` distinct metric documents, as vxmetrics-send renders them.
std::vector<std::string> Documents(int count)
{
    CTempFolder scratch;
    testing::SendInto(scratch.path, count);
    return StoredDocuments(scratch.path + "/" + metricsFolder.string());
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

bool WaitFor(const std::function<bool()>& done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

const std::vector<std::string>& SomeDocuments()
{
    static const std::vector<std::string> documents = Documents(4);
    return documents;
}

struct CLogDamage {
    const char* name;
    // Damages the spool whose only segment `writer` holds documents 0, 1, 2
    // (closed), at `offsets`; returns the name set aside in bad/.
    std::function<std::string(CTestSegmentWriter& writer, const std::vector<std::uint64_t>& offsets,
                              const std::string& spool, const std::string& outside)>
        damage;
    std::string reason;              // part of the note
    std::vector<int> delivered;      // documents that arrive
};

TEST(RelayLog, DamageAndFilesThatAreNoSegmentsAreSetAsideWithTheirReasonAndTheRestFlows)
{
    const std::vector<std::string>& documents = SomeDocuments();
    ASSERT_EQ(documents.size(), 4u);
    const auto flip = [](const std::string& path, std::uint64_t at) {
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
        file.seekg(static_cast<std::streamoff>(at));
        const char byte = static_cast<char>(file.get() ^ 0x20);
        file.seekp(static_cast<std::streamoff>(at));
        file.put(byte);
    };
    const std::vector<CLogDamage> cases = {
        {"a flipped byte",
         [&](CTestSegmentWriter& writer, const std::vector<std::uint64_t>& offsets, const std::string&,
             const std::string&) {
             flip(writer.Path(), offsets[1] + 60);
             return writer.Stem() + "." + std::to_string(offsets[1]);
         },
         "checksum", {0, 2}},
        {"a torn tail",
         [&](CTestSegmentWriter& writer, const std::vector<std::uint64_t>&, const std::string&, const std::string&) {
             // Its writer was killed in the midst of a write.
             const std::uint64_t at = writer.Size();
             std::ofstream(writer.Path(), std::ios::binary | std::ios::app)
                 << testing::RecordBytes(SomeDocuments()[3], "id-3").substr(0, 40);
             return writer.Stem() + "." + std::to_string(at);
         },
         "torn", {0, 1, 2}},
        {"a zero-length segment",
         [&](CTestSegmentWriter&, const std::vector<std::uint64_t>&, const std::string& spool, const std::string&) {
             CTestSegmentWriter empty(spool, metricsFolder.string());
             empty.Close();
             const utimbuf aMinuteAgo{time(nullptr) - 60, time(nullptr) - 60};
             EXPECT_EQ(utime(empty.Path().c_str(), &aMinuteAgo), 0);
             return fs::path(empty.Path()).filename().string();
         },
         "empty", {0, 1, 2}},
        {"a foreign file",
         [&](CTestSegmentWriter& writer, const std::vector<std::uint64_t>&, const std::string&, const std::string&) {
             std::ofstream(writer.LogFolder() + "/notes.txt") << "not a segment";
             return std::string("notes.txt");
         },
         "foreign", {0, 1, 2}},
        {"a link to a segment outside the spool",
         [&](CTestSegmentWriter& writer, const std::vector<std::uint64_t>&, const std::string&,
             const std::string& outside) {
             const std::string name = messaging::NextSegmentStem() + ".seg";
             fs::create_symlink(outside, writer.LogFolder() + "/" + name);
             return name;
         },
         "symbolic link", {0, 1, 2}},
        {"a hard link to a segment outside the spool",
         [&](CTestSegmentWriter& writer, const std::vector<std::uint64_t>&, const std::string&,
             const std::string& outside) {
             const std::string name = messaging::NextSegmentStem() + ".seg";
             fs::create_hard_link(outside, writer.LogFolder() + "/" + name);
             return name;
         },
         "links", {0, 1, 2}},
    };
    for (const CLogDamage& damageCase : cases) {
        SCOPED_TRACE(damageCase.name);
        CTempFolder temp;
        const std::string spool = temp.path + "/spool";
        // A segment outside the spool, holding a document that must never arrive.
        const std::string outside = temp.path + "/outside.seg";
        std::ofstream(outside, std::ios::binary) << testing::RecordBytes(documents[3], "outside-1");
        std::vector<std::uint64_t> offsets;
        std::string setAside;
        {
            CTestSegmentWriter writer(spool, metricsFolder.string());
            for (int i = 0; i < 3; ++i) {
                offsets.push_back(writer.Append(documents[static_cast<std::size_t>(i)], "id-" + std::to_string(i)));
            }
            writer.Close();
            setAside = damageCase.damage(writer, offsets, spool, outside);
        }
        const std::string to = temp.path + "/to";
        const auto result = RunProcess({relayTool, "--spool", spool, "--to", "file:" + to, "--once"});
        EXPECT_EQ(result.status, 3) << result.err;
        const fs::path bad = fs::path(spool) / metricsFolder / "bad";
        EXPECT_TRUE(Contains(result.err, "set aside " + (bad / setAside).string() + ": ")) << result.err;
        EXPECT_TRUE(Contains(result.err, ", set aside 1, ")) << result.err;
        EXPECT_TRUE(fs::is_regular_file(bad / setAside) || fs::is_symlink(bad / setAside)) << setAside;
        EXPECT_TRUE(Contains(ReadFile(bad / (setAside + ".why")), damageCase.reason))
            << ReadFile(bad / (setAside + ".why"));
        std::vector<std::string> expected;
        for (const int index : damageCase.delivered) {
            expected.push_back(documents[static_cast<std::size_t>(index)]);
        }
        EXPECT_EQ(StoredDocuments(to + "/" + metricsFolder.string()), expected);
        // Everything done is gone from the log; a second run finds nothing.
        EXPECT_EQ(FileNamesIn(fs::path(spool) / metricsFolder / "log"), std::vector<std::string>{});
        const auto again = RunProcess({relayTool, "--spool", spool, "--to", "file:" + to, "--once"});
        EXPECT_EQ(again.status, 0) << again.err;
        EXPECT_TRUE(Contains(again.err, "relayed 0, left 0, set aside 0, failed 0")) << again.err;
    }
}

TEST(RelayLog, ARelayGoesOnFromTheCheckpointAndPassesOverASegmentAnotherRelayHolds)
{
    const std::vector<std::string>& documents = SomeDocuments();
    CTempFolder temp;
    const std::string spool = temp.path + "/spool";
    CTestSegmentWriter writer(spool, metricsFolder.string());
    std::vector<std::uint64_t> offsets;
    for (int i = 0; i < 4; ++i) {
        offsets.push_back(writer.Append(documents[static_cast<std::size_t>(i)], "id-" + std::to_string(i)));
    }
    writer.Close();
    {
        // A relay got two records confirmed before it died.
        const int log = open(writer.LogFolder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        messaging::CCheckpoint checkpoint(log, writer.Stem() + ".pos", true, "pos");
        checkpoint.Write(offsets[2], 2);
        close(log);
    }
    const std::string to = temp.path + "/to";
    const int held = open(writer.Path().c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_TRUE(messaging::LockAsRelay(held)); // another relay sends from it
    auto result = RunProcess({relayTool, "--spool", spool, "--to", "file:" + to, "--once"});
    EXPECT_EQ(result.status, 0) << result.err; // that relay's to finish
    EXPECT_TRUE(Contains(result.err, "relayed 0, left 2,")) << result.err;
    EXPECT_TRUE(Contains(result.err, " (2 of them in segments another relay sends from, ")) << result.err;
    EXPECT_TRUE(StoredDocuments(to + "/" + metricsFolder.string()).empty());
    close(held); // that relay is gone

    result = RunProcess({relayTool, "--spool", spool, "--to", "file:" + to, "--once"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(Contains(result.err, "relayed 2, left 0,")) << result.err;
    EXPECT_EQ(StoredDocuments(to + "/" + metricsFolder.string()),
              (std::vector<std::string>{documents[2], documents[3]}));
    // Done: the segment and its checkpoint are gone.
    EXPECT_EQ(FileNamesIn(writer.LogFolder()), std::vector<std::string>{});
}

TEST(RelayLog, ManySmallSegmentsAreAllDeliveredAFewHeldAtATime)
{
    // As many short-lived senders leave them: one record each, more than
    // the relay holds open at once.
    const std::vector<std::string>& documents = SomeDocuments();
    CTempFolder temp;
    const std::string spool = temp.path + "/spool";
    constexpr int count = 300;
    for (int i = 0; i < count; ++i) {
        CTestSegmentWriter writer(spool, metricsFolder.string());
        writer.Append(documents[static_cast<std::size_t>(i) % documents.size()], "id-" + std::to_string(i));
    }
    const std::string to = temp.path + "/to";
    const auto result = RunProcess({relayTool, "--spool", spool, "--to", "file:" + to, "--once"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(Contains(result.err, "relayed 300, left 0, set aside 0, failed 0")) << result.err;
    EXPECT_EQ(StoredDocuments(to + "/" + metricsFolder.string()).size(), static_cast<std::size_t>(count));
    EXPECT_EQ(FileNamesIn(fs::path(spool) / metricsFolder / "log"), std::vector<std::string>{});
}

TEST(RelayLog, DrainingTheLogGivesItsRoomBackExactly)
{
    CTempFolder temp;
    const std::string spool = temp.path + "/spool";
    const std::string bounded = "file:" + spool + "?max_files=3";
    const auto send = [&] { return RunProcess(SendArguments({"--value", "1", "--transport", bounded})).status; };
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(send(), 0) << i;
    }
    EXPECT_EQ(send(), 3) << "a fourth metric was stored";
    const auto result = RunProcess({relayTool, "--spool", spool, "--to", "file:" + temp.path + "/to", "--once"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(Contains(result.err, "relayed 3, left 0,")) << result.err;
    // Each record delivered was taken off the shared count: three fit again.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(send(), 0) << i;
    }
    EXPECT_EQ(send(), 3) << "a fourth metric was stored";
}

TEST(RelayLog, ALiveSegmentIsFollowedAtItsTailAndRemovedOnceItsWriterIsGone)
{
    const std::vector<std::string>& documents = SomeDocuments();
    CTempFolder temp;
    const std::string spool = temp.path + "/spool";
    const std::string to = temp.path + "/to";
    const std::string arrived = to + "/" + metricsFolder.string();
    CTestSegmentWriter writer(spool, metricsFolder.string());
    writer.Append(documents[0], "id-0");
    const pid_t relay = testing::StartProcess({relayTool, "--spool", spool, "--to", "file:" + to});
    EXPECT_TRUE(WaitFor([&] { return StoredDocuments(arrived).size() == 1; }));
    writer.Append(documents[1], "id-1");
    writer.AppendBytes(testing::RecordBytes(documents[2], "id-2").substr(0, 30)); // being written
    EXPECT_TRUE(WaitFor([&] { return StoredDocuments(arrived).size() == 2; }));
    // Its writer is still there: the segment stays, its torn tail awaited.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(fs::exists(writer.Path()));
    EXPECT_EQ(FileNamesIn(fs::path(spool) / metricsFolder / "bad"), std::vector<std::string>{});
    writer.Close(); // killed halfway: the tail is torn for good
    EXPECT_TRUE(WaitFor([&] { return !fs::exists(writer.Path()); }));
    EXPECT_EQ(FileNamesIn(fs::path(spool) / metricsFolder / "bad").size(), 2u);
    kill(relay, SIGTERM);
    EXPECT_EQ(testing::WaitProcess(relay, 20), 0);
    EXPECT_EQ(StoredDocuments(arrived), (std::vector<std::string>{documents[0], documents[1]}));
    EXPECT_EQ(FileNamesIn(writer.LogFolder()), std::vector<std::string>{});
}

// A relay can meet a segment in the moment between its writer making it and
// locking it: unlocked and empty, it looks like one whose writer died. The
// relay must not take it as finished while the writer then appends to it.
std::function<void()> whenSegmentCreated;

// Runs `arguments` to its end and gives its exit status. Through
// posix_spawn, which runs no fork handlers: the writer holds its segments'
// lock where the hook runs, and the handlers of a fork() would take it.
int SpawnAndWait(const std::vector<std::string>& arguments)
{
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    pid_t child = -1;
    if (posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        return -1;
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void RunWhenSegmentCreated(int)
{
    if (whenSegmentCreated) {
        const std::function<void()> once = std::move(whenSegmentCreated); // for the first segment only
        whenSegmentCreated = nullptr;
        once();
    }
}

TEST(RelayLog, ASegmentMetBeforeItsWriterLockedItLosesNothingOfWhatTheWriterStores)
{
    const std::string document = SomeDocuments()[0];
    CTempFolder temp;
    const std::string spool = temp.path + "/spool";
    const std::string to = temp.path + "/to";
    const std::vector<std::string> relayOnce = {relayTool, "--spool", spool, "--to", "file:" + to, "--once"};
    int firstPass = -1;
    whenSegmentCreated = [&] { firstPass = SpawnAndWait(relayOnce); };
    const messaging::CSegmentCalls saved = messaging::SegmentCalls();
    messaging::SegmentCalls().created = &RunWhenSegmentCreated;
    {
        const std::shared_ptr<messaging::CTransport> transport =
            messaging::MakeFileTransport(messaging::ParseTransportUrl("file:" + spool));
        EXPECT_NO_THROW(transport->Send(messaging::SentMessage{u"QEL/MFG/BACKEND/METRICS/MSG", u"",
                                                               std::u16string(document.begin(), document.end())}));
        transport->Shutdown(std::chrono::seconds(5));
    }
    messaging::SegmentCalls() = saved;
    EXPECT_EQ(firstPass, 0);
    const testing::CProcessResult pass = RunProcess(relayOnce);
    EXPECT_EQ(pass.status, 0) << pass.err;
    EXPECT_EQ(StoredDocuments(to + "/" + metricsFolder.string()), std::vector<std::string>{document});
    EXPECT_EQ(FileNamesIn(fs::path(spool) / metricsFolder / "bad"), std::vector<std::string>{});
}

} // namespace
} // namespace qel
