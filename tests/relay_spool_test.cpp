// vxmetrics-relay against spools that were tampered with or carelessly
// given: planted links and files, folders others can write, folders that
// are not a spool root, targets that deliver nowhere, messages a target
// refuses, file operations that fail. Whatever happens, nothing outside the
// spool is read, every message goes only to its own destination, and nothing
// is lost without a word.
#include "support/old_spool.h"
#include "support/process.h"
#include "support/spool_contents.h"
#include "support/temp_folder.h"
#include "support/tool_commands.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace qel {
namespace {

namespace fs = std::filesystem;
using testing::Bodies;
using testing::CTempFolder;
using testing::FileNamesIn;
using testing::metricsFolder;
using testing::ReadFile;
using testing::relayTool;
using testing::RunProcess;
using testing::SendArguments;

// A metric document as vxmetrics-send renders it.
std::string Document(int value)
{
    const auto printed = RunProcess(SendArguments({"--value", std::to_string(value), "--print"}));
    EXPECT_EQ(printed.status, 0) << printed.err;
    return printed.out.substr(0, printed.out.size() - 1);
}

// A spool of the old layout at `folder` holding `count` metrics, one file
// each in new/, as the version before the log left it; its metrics' folder.
fs::path SpoolWith(const std::string& folder, int count)
{
    const fs::path metrics = testing::MakeOldSpool(folder, metricsFolder.string());
    for (int i = 0; i < count; ++i) {
        testing::WriteOldMessage(metrics / "new", "0170000000000000000" + std::to_string(i) + ".1_old.000000000" +
                                                      std::to_string(i + 1),
                                 Document(i));
    }
    return metrics;
}

// What arrived at the file spool `to`, in either layout, sorted.
std::vector<std::string> Delivered(const std::string& to)
{
    std::vector<std::string> documents = testing::StoredDocuments(to + "/" + metricsFolder.string());
    std::sort(documents.begin(), documents.end());
    return documents;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(RelaySpool, SendsOnlyRegularFilesAndSetsAsideLinksAndWhatIsNotAWholeDocument)
{
    CTempFolder temp;
    const fs::path metrics = SpoolWith(temp.path + "/spool", 2);
    const std::vector<std::string> good = Bodies(metrics / "new");
    const std::string document = good[0];
    const std::string secret = temp.path + "/secret";
    std::ofstream(secret) << document.substr(0, document.size() - 20) << "hunter2</opv:Operations>";
    chmod(secret.c_str(), 0600);
    fs::create_symlink(secret, metrics / "new/00000000000000000001.1_link.0000000001");
    fs::create_symlink("/etc/passwd", metrics / "new/00000000000000000002.1_passwd.0000000001");
    ASSERT_EQ(mkfifo((metrics / "new/00000000000000000003.1_fifo.0000000001").c_str(), 0600), 0);
    std::ofstream(metrics / "new/00000000000000000004.1_empty.0000000001");
    std::ofstream(metrics / "new/00000000000000000005.1_cut.0000000001") << document.substr(0, document.size() / 2);
    std::ofstream(metrics / "new/00000000000000000006.1_other.0000000001") << "<html>not a metric</html>";

    const std::string to = temp.path + "/to";
    const auto result = RunProcess({relayTool, "--spool", temp.path + "/spool", "--to", "file:" + to, "--once"});
    EXPECT_EQ(result.status, 3) << result.err; // something was set aside
    EXPECT_TRUE(Contains(result.err, "relayed 2, left 0, set aside 6, failed 0")) << result.err;
    EXPECT_EQ(Delivered(to), good);
    for (const std::string& body : Delivered(to)) {
        EXPECT_FALSE(Contains(body, "hunter2") || Contains(body, "root:")) << body;
    }

    // Each is kept in bad/ as it was, the link as a link, with its reason
    // beside it; every one was reported.
    const fs::path bad = metrics / "bad";
    const std::pair<const char*, const char*> reasons[] = {
        {"00000000000000000001.1_link.0000000001", "it is a symbolic link, not a message"},
        {"00000000000000000002.1_passwd.0000000001", "it is a symbolic link, not a message"},
        {"00000000000000000003.1_fifo.0000000001", "it is not a regular file"},
        {"00000000000000000004.1_empty.0000000001", "it is empty"},
        {"00000000000000000005.1_cut.0000000001", "it is cut short: it does not end with the envelope's end tag"},
        {"00000000000000000006.1_other.0000000001",
         "it is not a metric document: it does not open with the envelope's start tag"},
    };
    for (const auto& [name, reason] : reasons) {
        EXPECT_EQ(ReadFile(bad / (std::string(name) + ".why")), std::string(reason) + "\n") << name;
        EXPECT_TRUE(Contains(result.err, "set aside " + (bad / name).string() + ": " + reason)) << result.err;
    }
    EXPECT_TRUE(fs::is_symlink(bad / "00000000000000000001.1_link.0000000001"));
    EXPECT_EQ(ReadFile(bad / "00000000000000000005.1_cut.0000000001"), document.substr(0, document.size() / 2));
    EXPECT_TRUE(FileNamesIn(metrics / "new").empty());
    EXPECT_TRUE(FileNamesIn(metrics / "cur").empty());

    // bad/ is outside the spool's bounds, and a file moved back is tried
    // again.
    EXPECT_EQ(RunProcess(SendArguments({"--value", "1", "--transport", "file:" + temp.path + "/spool?max_files=1"})).status, 0);
    std::ofstream(bad / "00000000000000000005.1_cut.0000000001", std::ios::trunc) << document;
    fs::rename(bad / "00000000000000000005.1_cut.0000000001", metrics / "new/00000000000000000005.1_cut.0000000001");
    const auto again = RunProcess({relayTool, "--spool", temp.path + "/spool", "--to", "file:" + to, "--once"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(Contains(again.err, "relayed 2, left 0, set aside 0, failed 0")) << again.err;
}

TEST(RelaySpool, RefusesASpoolThatIsALinkOrThatOthersCanWrite)
{
    CTempFolder temp;
    struct Case {
        const char* name;
        std::function<void(const fs::path& spool)> tamper;
        std::string error;
    };
    const Case cases[] = {
        {"root is a link",
         [](const fs::path& spool) {
             fs::rename(spool, spool.string() + ".real");
             fs::create_symlink(spool.string() + ".real", spool);
         },
         " is a symbolic link; a spool folder must be a real folder (nothing was moved)"},
        {"root writable by others", [](const fs::path& spool) { chmod(spool.c_str(), 0777); },
         " is writable by group or others (mode 0777); make it private with chmod 700 (nothing was moved)"},
        {"root writable by its group", [](const fs::path& spool) { chmod(spool.c_str(), 0770); },
         " is writable by group or others (mode 0770); make it private with chmod 700 (nothing was moved)"},
    };
    for (const Case& c : cases) {
        const fs::path spool = fs::path(temp.path) / c.name;
        const fs::path metrics = SpoolWith(spool.string(), 1);
        c.tamper(spool);
        const auto result = RunProcess({relayTool, "--spool", spool.string(), "--to", "file:" + temp.path + "/to",
                                        "--once"});
        EXPECT_EQ(result.status, 2) << c.name << ": " << result.err;
        EXPECT_EQ(result.err, "vxmetrics-relay: " + spool.string() + c.error + "\n") << c.name;
        EXPECT_EQ(FileNamesIn(metrics / "new").size(), 1u) << c.name;
        // The library refuses to store there too.
        const auto send = RunProcess(SendArguments({"--value", "1", "--transport", "file:" + spool.string()}));
        EXPECT_EQ(send.status, 3) << c.name;
        EXPECT_TRUE(Contains(send.err, spool.string() + c.error.substr(0, c.error.find(" (nothing")))) << send.err;
    }
    EXPECT_FALSE(fs::exists(temp.path + "/to"));
}

TEST(RelaySpool, ADestinationUnderALinkOrAFolderOthersCanWriteIsNotRead)
{
    CTempFolder temp;
    const std::string spool = temp.path + "/spool";
    SpoolWith(spool, 1);
    // A second destination whose new/ points at a folder outside, and a third
    // whose folder anyone can write to.
    const fs::path outside = fs::path(temp.path) / "outside";
    fs::create_directories(outside);
    const std::string document = Bodies(fs::path(spool) / metricsFolder / "new")[0];
    std::ofstream(outside / "00000000000000000001.1_x.0000000001") << document;
    fs::create_directories(fs::path(spool) / "LINKED");
    fs::create_symlink(outside, fs::path(spool) / "LINKED/new");
    fs::create_directories(fs::path(spool) / "OPEN/new");
    std::ofstream(fs::path(spool) / "OPEN/new/00000000000000000002.1_x.0000000001") << document;
    chmod((fs::path(spool) / "OPEN").c_str(), 0777);

    const std::string to = temp.path + "/to";
    const auto result = RunProcess({relayTool, "--spool", spool, "--to", "file:" + to, "--once"});
    EXPECT_EQ(result.status, 3) << result.err;
    // Left unread, reported, and the run is not a success.
    EXPECT_TRUE(Contains(result.err, "relayed 1, left 0, set aside 0, failed 0")) << result.err;
    EXPECT_TRUE(Contains(result.err, spool + "/LINKED/new is a symbolic link; it is not followed")) << result.err;
    EXPECT_TRUE(Contains(result.err, spool + "/OPEN is writable by group or others (mode 0777)")) << result.err;
    EXPECT_EQ(FileNamesIn(outside).size(), 1u);
    EXPECT_EQ(FileNamesIn(fs::path(spool) / "OPEN/new").size(), 1u);
    EXPECT_FALSE(fs::exists(fs::path(to) / "LINKED"));
    EXPECT_FALSE(fs::exists(fs::path(to) / "OPEN"));
}

TEST(RelaySpool, OnlyASpoolRootIsRelayedAndAnOldSpoolIsAdoptedByOneCommand)
{
    CTempFolder temp;
    const std::string spool = temp.path + "/spool";
    const fs::path metrics = SpoolWith(spool, 2);
    const std::string to = "file:" + temp.path + "/to";
    const std::pair<std::string, std::string> inside[] = {
        {(metrics / "new").string(), ""},
        {spool + "/QEL/MFG", ""},
        {spool + "/QEL/MFG/", ""},
    };
    for (const auto& [folder, ignored] : inside) {
        const auto result = RunProcess({relayTool, "--spool", folder, "--to", to, "--once"});
        EXPECT_EQ(result.status, 2) << folder << ": " << result.err;
        std::string shown = folder;
        while (shown.back() == '/') {
            shown.pop_back();
        }
        EXPECT_EQ(result.err, "vxmetrics-relay: " + shown + " is a folder inside the spool " + spool +
                                  ", not a spool; give --spool " + spool + " to relay it (nothing was moved)\n");
    }
    EXPECT_EQ(FileNamesIn(metrics / "new").size(), 2u);
    EXPECT_FALSE(fs::exists(temp.path + "/to"));

    // A folder that holds something else is not a spool.
    const std::string other = temp.path + "/other";
    fs::create_directories(other);
    std::ofstream(other + "/notes.txt") << "x";
    const auto refused = RunProcess({relayTool, "--spool", other, "--to", to, "--once"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.err, "vxmetrics-relay: " + other + " is not a spool (no .vxmetrics-spool marker; " + other +
                               "/notes.txt is a file outside the message folders) (nothing was moved)\n");
    EXPECT_EQ(RunProcess({relayTool, "--adopt", "--spool", other}).status, 2);

    // A spool made before spools were marked: refused, naming the command
    // that adopts it.
    fs::remove(fs::path(spool) / ".vxmetrics-spool");
    const auto old = RunProcess({relayTool, "--spool", spool, "--to", to, "--once"});
    EXPECT_EQ(old.status, 2);
    EXPECT_EQ(old.err, "vxmetrics-relay: " + spool +
                           " is laid out as a spool but has no .vxmetrics-spool marker, so it was made before spools "
                           "were marked; check its layout and adopt it with:\n  vxmetrics-relay --adopt --spool " +
                           spool + "\n");
    const auto adopted = RunProcess({relayTool, "--adopt", "--spool", spool});
    EXPECT_EQ(adopted.status, 0) << adopted.err;
    const auto relayed = RunProcess({relayTool, "--spool", spool, "--to", to, "--once"});
    EXPECT_EQ(relayed.status, 0) << relayed.err;
    EXPECT_TRUE(Contains(relayed.err, "relayed 2, left 0")) << relayed.err;
    EXPECT_EQ(Delivered(temp.path + "/to").size(), 2u);
}

TEST(RelaySpool, TargetsThatDeliverNowhereOrBackIntoTheSpoolAreRefused)
{
    CTempFolder temp;
    const std::string spool = temp.path + "/spool";
    const fs::path metrics = SpoolWith(spool, 1);
    const std::pair<std::string, std::string> cases[] = {
        {"memory:", "--to memory: keeps messages inside the relay's own process, which delivers them nowhere"},
        {"file:" + spool, "--to file:" + spool + " is the spool being relayed, or a folder inside it"},
        {"file:" + spool + "/", "--to file:" + spool + "/ is the spool being relayed, or a folder inside it"},
        {"file:" + spool + "/sub", "--to file:" + spool + "/sub is the spool being relayed, or a folder inside it"},
        {"file:" + temp.path + "/./spool",
         "--to file:" + temp.path + "/./spool is the spool being relayed, or a folder inside it"},
    };
    for (const auto& [target, error] : cases) {
        const auto result = RunProcess({relayTool, "--spool", spool, "--to", target, "--once"}, {}, 20);
        EXPECT_EQ(result.status, 2) << target << ": " << result.err;
        EXPECT_EQ(result.err, "vxmetrics-relay: " + error + "\n");
    }
    EXPECT_EQ(FileNamesIn(metrics / "new").size(), 1u);
    EXPECT_FALSE(fs::exists(fs::path(spool) / "sub"));
}

TEST(RelaySpool, AMissingSpoolIsRefusedOnceAndAwaitedWhenFollowing)
{
    CTempFolder temp;
    const std::string spool = temp.path + "/later";
    const std::string to = temp.path + "/to";
    const auto once = RunProcess({relayTool, "--spool", spool, "--to", "file:" + to, "--once"});
    EXPECT_EQ(once.status, 2);
    EXPECT_EQ(once.err, "vxmetrics-relay: the spool " + spool + " does not exist\n");
    EXPECT_FALSE(fs::exists(spool));

    const std::string log = temp.path + "/relay.log";
    const pid_t relay = testing::StartProcess(
        {"sh", "-c", "exec \"$0\" --spool \"$1\" --to \"file:$2\" --poll-ms 20 2>\"$3\"", relayTool, spool, to, log});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    SpoolWith(spool, 1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (Delivered(to).empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(Delivered(to).size(), 1u);
    kill(relay, SIGTERM);
    EXPECT_EQ(testing::WaitProcess(relay, 20), 0);
    EXPECT_EQ(ReadFile(log).rfind("vxmetrics-relay: waiting for the spool " + spool + " to appear\n"
                                  "vxmetrics-relay: relaying " + spool + " to file:" + to + "\n"
                                  "vxmetrics-relay: target file:" + to + " is up\n"
                                  "relayed 1, left 0",
                                  0),
              0u)
        << ReadFile(log);
}

TEST(RelaySpool, TheSpoolFolderIsTakenLiterally)
{
    CTempFolder temp;
    // In a url these would be an escape and the start of the options.
    for (const std::string name : {"a%41b", "x?fsync=1"}) {
        const std::string spool = temp.path + "/" + name;
        std::string encoded;
        for (const char c : spool) {
            encoded += c == '%' ? std::string("%25") : c == '?' ? std::string("%3F") : std::string(1, c);
        }
        const auto sent = RunProcess(SendArguments({"--value", "1", "--transport", "file:" + encoded}));
        ASSERT_EQ(sent.status, 0) << sent.err;
        ASSERT_TRUE(fs::exists(fs::path(spool) / metricsFolder)) << spool;
        const auto result = RunProcess({relayTool, "--spool", spool, "--to", "file:" + temp.path + "/to", "--once"});
        EXPECT_EQ(result.status, 0) << name << ": " << result.err;
        EXPECT_TRUE(Contains(result.err, "relayed 1, left 0")) << result.err;
    }
}

TEST(RelaySpool, AFolderNoDestinationMayNameIsSetAsideAndTheRestFlow)
{
    CTempFolder temp;
    const std::string spool = temp.path + "/spool";
    const fs::path metrics = SpoolWith(spool, 3);
    const std::string document = Bodies(metrics / "new")[0];
    // A destination that no send could have made (checked before sending, as
    // storing checks it): put there by hand, oldest of all.
    fs::create_directories(fs::path(spool) / "a\\b/new");
    std::ofstream(fs::path(spool) / "a\\b/new/00000000000000000001.1_x.0000000001") << document;

    const std::string to = temp.path + "/to";
    const auto result = RunProcess({relayTool, "--spool", spool, "--to", "file:" + to, "--once", "--batch", "1"});
    EXPECT_EQ(result.status, 3) << result.err;
    EXPECT_TRUE(Contains(result.err, "relayed 3, left 0, set aside 1, failed 0")) << result.err;
    EXPECT_EQ(Delivered(to).size(), 3u);
    EXPECT_EQ(ReadFile(fs::path(spool) / "a\\b/bad/00000000000000000001.1_x.0000000001.why"),
              "destination \"a\\b\" cannot name a spool folder: it holds a backslash\n");
}

TEST(RelaySpool, WhatWaitsIsCountedAndAFailedMoveIsReportedWithNothingLost)
{
    CTempFolder temp;
    const std::string spool = temp.path + "/spool";
    const fs::path metrics = SpoolWith(spool, 3);
    const std::vector<std::string> names = FileNamesIn(metrics / "new");
    // A claim left by a relay of the version before the log that died a
    // moment ago (taken at once, not after --reclaim-after), and a message
    // whose claim cannot be made (a folder holds its name in cur/).
    fs::rename(metrics / "new" / names[0], metrics / "cur" / names[0]);
    fs::create_directories(metrics / "cur" / names[1] / "x");
    const std::string claimed = ReadFile(metrics / "cur" / names[0]);

    const auto result = RunProcess({relayTool, "--spool", spool, "--to", "file:" + temp.path + "/to", "--once"});
    EXPECT_EQ(result.status, 3) << result.err;
    const std::string failure =
        "vxmetrics-relay: cannot claim " + (metrics / "new" / names[1]).string() + ": Is a directory\n";
    ASSERT_TRUE(Contains(result.err, failure)) << result.err;
    EXPECT_FALSE(Contains(result.err.substr(result.err.find(failure) + 1), failure)) << "said twice: " << result.err;
    EXPECT_TRUE(Contains(result.err, "relayed 2, left 1, set aside 0, failed 1\n")) << result.err;
    EXPECT_EQ(FileNamesIn(metrics / "new"), std::vector<std::string>{names[1]});
    EXPECT_EQ(FileNamesIn(metrics / "cur"), std::vector<std::string>{names[1]}) << "only the folder in the way is left";
    const std::vector<std::string> delivered = Delivered(temp.path + "/to");
    EXPECT_EQ(std::count(delivered.begin(), delivered.end(), claimed), 1) << "the claimed message is delivered";
}

TEST(RelaySpool, LeftoversOfWritersThatDiedAreRemovedFromTmp)
{
    CTempFolder temp;
    const std::string spool = temp.path + "/spool";
    const fs::path metrics = SpoolWith(spool, 1);
    std::ofstream(metrics / "tmp/old") << "<opv:Operations";
    std::ofstream(metrics / "tmp/fresh") << "<opv:Operations";
    const utimbuf twoHoursAgo{time(nullptr) - 7200, time(nullptr) - 7200};
    ASSERT_EQ(utime((metrics / "tmp/old").c_str(), &twoHoursAgo), 0);
    const auto result = RunProcess({relayTool, "--spool", spool, "--to", "file:" + temp.path + "/to", "--once",
                                    "--reclaim-after", "3600"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(FileNamesIn(metrics / "tmp"), std::vector<std::string>{"fresh"});
}

TEST(RelaySpool, DrainingTheSpoolGivesItsRoomBackExactly)
{
    CTempFolder temp;
    const std::string spool = temp.path + "/spool";
    const std::string bounded = "file:" + spool + "?max_files=3";
    const auto send = [&] { return RunProcess(SendArguments({"--value", "1", "--transport", bounded})).status; };
    const fs::path metrics = SpoolWith(spool, 3);
    EXPECT_EQ(send(), 3) << "a fourth metric was stored";
    // A message put in by hand, which no store counted.
    const std::vector<std::string> names = FileNamesIn(metrics / "new");
    fs::copy_file(metrics / "new" / names[0], metrics / "new/00000000000000000001.1_hand.0000000001");

    const auto result = RunProcess({relayTool, "--spool", spool, "--to", "file:" + temp.path + "/to", "--once"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(Contains(result.err, "relayed 4, left 0,")) << result.err;
    // The relay counted the spool as it found it and every message it took
    // away: three fit again, and no more.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(send(), 0) << i;
    }
    EXPECT_EQ(send(), 3) << "a fourth metric was stored";
    EXPECT_EQ(testing::StoredDocuments(metrics.string()).size(), 3u);
}

TEST(RelaySpool, AsAServiceItTakesItsSettingsFromTheEnvironmentAndSaysWhatItDoes)
{
    CTempFolder temp;
    const std::string home = temp.path + "/home";
    const std::string spool = home + "/.local/state/vxmetrics/spool";
    SpoolWith(spool, 2);
    const std::string blocked = temp.path + "/file";
    std::ofstream(blocked) << "x";
    const std::string down = "file:" + blocked + "/spool"; // cannot be made
    const std::string log = temp.path + "/relay.log";
    // As the units start it: no flags, the target from the environment, the
    // user's default spool.
    const pid_t relay = testing::StartProcess(
        {"sh", "-c", "exec \"$0\" --poll-ms 20 --status-every 1 2>\"$1\"", relayTool, log},
        {"HOME=" + home, "XDG_STATE_HOME=", "VXMETRICS_RELAY_TO=" + down});
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    kill(relay, SIGTERM);
    EXPECT_EQ(testing::WaitProcess(relay, 20), 0);
    const std::string text = ReadFile(log);
    EXPECT_EQ(text.rfind("vxmetrics-relay: relaying " + spool + " to " + down + "\n" +
                             "vxmetrics-relay: target " + down + " is down: cannot store the message in the spool "
                             "folder " + blocked + "/spool: " + blocked + "/spool cannot be opened: Not a directory\n",
                         0),
              0u)
        << text;
    EXPECT_TRUE(Contains(text, "vxmetrics-relay: relayed 0 in the last 1 s (0.0/s), 2 waiting, 0 set aside, 0 failed\n"))
        << text;
    // Brought into the log whatever the target, and still there.
    EXPECT_TRUE(FileNamesIn(fs::path(spool) / metricsFolder / "new").empty());
    EXPECT_EQ(testing::StoredDocuments((fs::path(spool) / metricsFolder).string()).size(), 2u);
}

TEST(RelaySpool, TheServiceUnitsAreValid)
{
    if (std::system("command -v systemd-analyze >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "no systemd-analyze here";
    }
    for (const char* unit : {"vxmetrics-relay.service", "vxmetrics-relay@.service"}) {
        const std::string path = std::string(VXMETRICS_UNIT_FOLDER) + "/" + unit;
        // A template is checked through an instance of it.
        CTempFolder temp;
        const std::string instance = std::string(unit) == "vxmetrics-relay@.service"
                                         ? temp.path + "/vxmetrics-relay@root.service"
                                         : temp.path + "/" + unit;
        fs::copy_file(path, instance);
        const auto result = RunProcess({"systemd-analyze", "verify", "--man=no", instance});
        std::string problems;
        std::istringstream lines(result.err);
        for (std::string line; std::getline(lines, line);) {
            // Only what concerns our unit: the machine's own units may have
            // faults of their own, and the binary is not installed here.
            if (Contains(line, "vxmetrics-relay") && !Contains(line, "is not executable") &&
                !Contains(line, "No such file or directory")) {
                problems += line + "\n";
            }
        }
        EXPECT_EQ(problems, "") << unit;
    }
}

} // namespace
} // namespace qel
