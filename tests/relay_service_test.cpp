// vxmetrics-relay as a service manager and an operator see it: the
// sd_notify datagrams, the priorities of its lines under journald, an
// orderly stop on each stop signal, and a progress line that fits the
// terminal.
#include "support/old_spool.h"
#include "support/process.h"
#include "support/temp_folder.h"
#include "support/tool_commands.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace qel {
namespace {

namespace fs = std::filesystem;
using testing::CTempFolder;
using testing::ReadFile;
using testing::relayTool;
using testing::RunProcess;
using testing::SendArguments;
using testing::SendInto;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Waits up to `seconds` (a bound against a hang) for `path` to hold `part`.
bool WaitForText(const std::string& path, const std::string& part, int seconds = 20)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    // The text is looked for before the clock is read, so even a limit of 0 seconds gets one look.
    // The steady clock keeps a change of the system time from altering the limit.
    while (!Contains(ReadFile(path), part)) {
        if (std::chrono::steady_clock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The relay in the background with its standard error in `log`.
pid_t StartRelay(const std::vector<std::string>& arguments, const std::string& log,
                 const std::vector<std::string>& environment = {})
{
    // The exec gives the relay the shell's pid, so signals sent to the pid returned reach it. The
    // log is opened with >>, so an existing one is continued, not emptied.
    std::vector<std::string> command = {"sh", "-c", "log=$1; shift; exec \"$@\" 2>>\"$log\"", "sh", log, relayTool};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return testing::StartProcess(command, environment);
}

// A datagram socket bound where NOTIFY_SOCKET names it.
class CNotifySocket {
public:
    // The name must not be empty and must fit sun_path, 108 bytes on Linux. A constructor has no
    // return value, so a failed bind is kept for Bound() to report.
    explicit CNotifySocket(const std::string& name) : file(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, name.data(), name.size());
        // A leading @ is the written form of Linux's abstract namespace, where the address begins
        // with a zero byte and no file is made.
        if (name[0] == '@') {
            address.sun_path[0] = '\0';
        }
        // The length covers exactly the bytes of the name. In an abstract address every byte
        // counts, so passing the whole structure would bind a different name, padded with zeros.
        bound = bind(file, reinterpret_cast<const sockaddr*>(&address),
                     static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size())) == 0;
    }
    ~CNotifySocket() { close(file); }
    // The object owns the descriptor and closes it in its destructor; a copy would close it a
    // second time.
    CNotifySocket(const CNotifySocket&) = delete;
    CNotifySocket& operator=(const CNotifySocket&) = delete;

    bool Bound() const { return bound; }
    // Reads datagrams until one holds `line` as a line of its own, up to
    // `until`; every datagram read is added to `seen`.
    bool WaitFor(const std::string& line, std::string& seen, std::chrono::steady_clock::time_point until)
    {
        // Polling in steps of 100 ms brings the loop back to the clock even when nothing arrives.
        while (std::chrono::steady_clock::now() < until) {
            pollfd ready{file, POLLIN, 0};
            if (poll(&ready, 1, 100) <= 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t count = recv(file, buffer, sizeof buffer, 0);
            if (count <= 0) {
                continue;
            }
            const std::string datagram(buffer, static_cast<std::size_t>(count));
            seen += datagram + "\n--\n";
            std::istringstream lines(datagram);
            for (std::string each; std::getline(lines, each);) {
                // The whole line must match, not a part of it. What follows it in the same
                // datagram is not examined, and datagrams read on the way are gone, so callers
                // must wait for the lines in the order they are sent.
                if (each == line) {
                    return true;
                }
            }
        }
        return false;
    }

private:
    int file;
    bool bound = false;
};

TEST(RelayService, TellsTheServiceManagerItIsReadyHowItIsThatItLivesAndThatItStops)
{
    for (const bool abstract : {false, true}) {
        SCOPED_TRACE(abstract ? "an abstract socket" : "a socket file");
        CTempFolder temp;
        const std::string spool = temp.path + "/spool";
        SendInto(spool, 1);
        // An abstract name belongs to no folder and is visible to other processes, so the pid
        // keeps test runs side by side apart. The socket file is unique through its temporary
        // folder.
        const std::string name =
            abstract ? "@vxmetrics-notify-" + std::to_string(getpid()) : temp.path + "/notify";
        // Bound before the relay starts, since a datagram sent to an address that nobody has bound
        // is lost.
        CNotifySocket manager(name);
        ASSERT_TRUE(manager.Bound()) << std::strerror(errno);
        // The watchdog time is in microseconds: 200000 asks for a sign of life within every 0.2 s,
        // so one is due long before the 20 s run out.
        const pid_t relay = testing::StartProcess({relayTool, "--spool", spool, "--to", "file:" + temp.path + "/to"},
                                                  {"NOTIFY_SOCKET=" + name, "WATCHDOG_USEC=200000"});
        std::string seen;
        // One bound against a hang for all of it.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        EXPECT_TRUE(manager.WaitFor("READY=1", seen, until)) << seen;
        EXPECT_TRUE(manager.WaitFor("STATUS=relayed 1, waiting 0, in flight 0, set aside 0, failed 0; target up", seen,
                                    until))
            << seen;
        EXPECT_TRUE(manager.WaitFor("WATCHDOG=1", seen, until)) << seen;
        kill(relay, SIGTERM);
        EXPECT_TRUE(manager.WaitFor("STOPPING=1", seen, until)) << seen;
        EXPECT_EQ(testing::WaitProcess(relay, 20), 0);
    }
}

TEST(RelayService, UnderJournaldEachLineStartsWithItsPriority)
{
    CTempFolder temp;
    const std::string spool = temp.path + "/spool";
    const fs::path metrics = testing::MakeOldSpool(spool, testing::metricsFolder.string());
    // This text is no metric, so it is set aside and yields the warning; the valid document after
    // it meets the broken target and yields the error. One run so produces all three priorities.
    testing::WriteOldMessage(metrics / "new", "01700000000000000001.1_old.0000000001", "not a metric document");
    const auto printed = RunProcess(SendArguments({"--value", "1", "--print"}));
    // The last character of the printed output, its line break, is cut off so that the file holds
    // only the document.
    testing::WriteOldMessage(metrics / "new", "01700000000000000002.1_old.0000000002",
                             printed.out.substr(0, printed.out.size() - 1));
    std::ofstream(temp.path + "/file") << "x";
    const std::string down = "file:" + temp.path + "/file/spool"; // cannot be made
    const std::string log = temp.path + "/relay.log";
    std::ofstream(log).close();
    struct stat info {};
    ASSERT_EQ(stat(log.c_str(), &info), 0);
    // JOURNAL_STREAM holds the device and inode of the stream connected to the journal, and a
    // program compares them with its own standard error. The log therefore has to exist before the
    // run, and the shell must append to that same file.
    const std::string stream = std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);

    const auto result = RunProcess({"sh", "-c", "exec \"$0\" --spool \"$1\" --to \"$2\" --once 2>>\"$3\"", relayTool,
                                    spool, down, log},
                                   {"JOURNAL_STREAM=" + stream});
    // One message is also left over, which alone would give 4; the one set aside decides the
    // status.
    EXPECT_EQ(result.status, 3); // one set aside
    const std::string text = ReadFile(log);
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // The syslog levels that may appear are 3 for an error, 4 for a warning and 6 for
        // information.
        EXPECT_TRUE(std::regex_search(line, std::regex("^<[346]>"))) << line;
    }
    EXPECT_TRUE(Contains(text, "<4>vxmetrics-relay: set aside " + (metrics / "bad").string())) << text;
    EXPECT_TRUE(Contains(text, "<3>vxmetrics-relay: cannot store the message in the spool folder")) << text;
    EXPECT_TRUE(Contains(text, "<6>relayed 0, left 1, set aside 1, failed 0\n")) << text;

    // A usage error is an error too.
    std::ofstream(log, std::ios::trunc).close();
    // The log was emptied in place, so its inode is unchanged and `stream` still names it. The
    // batch of 0 is the usage error.
    const auto usage = RunProcess({"sh", "-c", "exec \"$0\" --to stdout: --batch 0 2>>\"$1\"", relayTool, log},
                                  {"JOURNAL_STREAM=" + stream});
    EXPECT_EQ(usage.status, 2);
    const std::string usageText = ReadFile(log);
    // Checked on the whole text first, because the loop below would pass on an empty log.
    EXPECT_EQ(usageText.rfind("<3>", 0), 0u) << usageText;
    std::istringstream usageLines(usageText);
    for (std::string line; std::getline(usageLines, line);) {
        EXPECT_EQ(line.rfind("<3>", 0), 0u) << line;
    }
}

TEST(RelayService, EachStopSignalStopsItInOrder)
{
    for (const int signal : {SIGHUP, SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(signal));
        CTempFolder temp;
        const std::string spool = temp.path + "/spool";
        SendInto(spool, 2);
        const std::string log = temp.path + "/relay.log";
        const pid_t relay = StartRelay({"--spool", spool, "--to", "file:" + temp.path + "/to"}, log);
        // The signal waits until the log shows the target up, so that it meets a relay at work and
        // not one still starting.
        EXPECT_TRUE(WaitForText(log, " is up\n")) << ReadFile(log);
        kill(relay, signal);
        // A relay that the signal itself killed would not end with 0, so this shows that the
        // signal was handled.
        EXPECT_EQ(testing::WaitProcess(relay, 20), 0);
        EXPECT_TRUE(Contains(ReadFile(log), "\nrelayed 2, left 0, set aside 0, failed 0\n")) << ReadFile(log);
    }
}

TEST(RelayService, TheProgressLineFitsTheTerminalAndCountsWhatIsInFlight)
{
    CTempFolder temp;
    const std::string spool = temp.path + "/spool";
    SendInto(spool, 1);
    std::ofstream(temp.path + "/file") << "x";
    const std::string down = "file:" + temp.path + "/file/spool"; // a long error in the line
    winsize size{};
    size.ws_col = 40;
    size.ws_row = 10;
    int terminal = -1;
    // The child gets the new terminal, 40 columns wide, as its standard streams, so the relay sees
    // a terminal and draws its progress line.
    const pid_t relay = forkpty(&terminal, nullptr, nullptr, &size);
    ASSERT_GE(relay, 0);
    if (relay == 0) {
        // An inherited COLUMNS could override the size of the terminal and make the result depend
        // on where the test runs.
        unsetenv("COLUMNS");
        execl(relayTool.c_str(), relayTool.c_str(), "--spool", spool.c_str(), "--to", down.c_str(), "--once",
              static_cast<char*>(nullptr));
        // Reached only if execl failed. _exit leaves at once, without running the exit handlers
        // the child inherited from the test program.
        _exit(126);
    }
    std::string output;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The output has to be read while the relay runs: a terminal buffer that fills up would block
    // its writes, and it would never end.
    while (std::chrono::steady_clock::now() < until) {
        pollfd ready{terminal, POLLIN, 0};
        if (poll(&ready, 1, 100) <= 0) {
            continue;
        }
        char buffer[4096];
        const ssize_t count = read(terminal, buffer, sizeof buffer);
        if (count <= 0) {
            break; // the relay ended: EIO
        }
        output.append(buffer, static_cast<std::size_t>(count));
    }
    close(terminal);
    int status = 0;
    waitpid(relay, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 4) << output;
    // Each drawing of the progress line starts by clearing the line; lines
    // above it end with a line break.
    std::size_t drawn = 0;
    for (std::size_t at = output.find("\r\033[K"); at != std::string::npos;) {
        const std::size_t next = output.find("\r\033[K", at + 4);
        // The clearing sequence is 4 characters long, so a piece starts 4 after it and ends at the
        // next one. With sequences at 0 and 30 the piece is the 26 characters from 4 on.
        const std::string piece = output.substr(at + 4, next == std::string::npos ? std::string::npos : next - at - 4);
        // An empty piece only wiped the line, and one with a line break holds ordinary output;
        // neither is a drawing to measure.
        if (!piece.empty() && !Contains(piece, "\n")) {
            ++drawn;
            // One less than the 40 columns, so the last column stays free and the line cannot
            // wrap; a wrapped line would not be cleared whole by the next drawing.
            EXPECT_LE(piece.size(), 39u) << piece;
            EXPECT_EQ(piece.rfind("relayed 0, in flight ", 0), 0u) << piece;
        }
        at = next;
    }
    // Without a single drawing the loop would have checked nothing and passed.
    EXPECT_GE(drawn, 1u) << output;
}

} // namespace
} // namespace qel
