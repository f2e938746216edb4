// The command-line tools, end to end against file spools.
#include "support/document_elements.h"
#include "support/process.h"
#include "support/spool_contents.h"
#include "support/temp_folder.h"
#include "support/tool_commands.h"
#include "textconversion.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

namespace qel {
namespace {

namespace fs = std::filesystem;
using testing::CTempFolder;
using testing::RunProcess;

using testing::Bodies;
using testing::WaitingDocuments;
using testing::metricsFolder;
using testing::relayTool;
using testing::SendArguments;
using testing::sendTool;

testing::CXmlElements Parse(const std::string& utf8)
{
    std::u16string document;
    EXPECT_TRUE(platform::Utf8ToUtf16(utf8, document)) << "not UTF-8: " << utf8;
    return testing::ReadElements(document);
}

TEST(SendTool, PrintShowsTheDocumentAndSendsNothing)
{
    CTempFolder temp;
    const auto result = RunProcess(SendArguments({"--value", "12.5", "--host", "h1", "--worker", "w1", "--pair",
                                                  "TABLE=order_lines", "--pair", "ATTR_1=a=b", "--date-time", "02/29/2024 23:59:59:999", "--print"}),
                                   {"XDG_STATE_HOME=" + temp.path, "QBUS_URL="});
    ASSERT_EQ(result.status, 0) << result.err;
    ASSERT_FALSE(result.out.empty());
    EXPECT_EQ(result.out.back(), '\n');
    EXPECT_EQ(Parse(result.out.substr(0, result.out.size() - 1)),
              (testing::CXmlElements{{"DOMAIN", "DATABASE"},
                                     {"SYSTEM", "orders"},
                                     {"INSTANCE", "db1"},
                                     {"METRIC_CONTEXT", "rows"},
                                     {"METRIC_DATETIME", "02/29/2024 23:59:59:999"},
                                     {"GROUP_CONTACT", "dba"},
                                     {"COUNT_VALUE", "12.500"},
                                     {"HOSTNAME", "h1"},
                                     {"WORKER", "w1"},
                                     {"ATTR_1", "a=b"},
                                     {"TABLE", "order_lines"}}));
    EXPECT_FALSE(fs::exists(fs::path(temp.path) / "vxmetrics"));
}

TEST(SendTool, ExitStatusesTellUsageFromFailedSends)
{
    CTempFolder temp;
    const std::string blocked = temp.path + "/file";
    std::ofstream(blocked) << "x";
    // With --time the command notes that it ran, then ends with its status.
    const std::string ran = temp.path + "/ran";
    const auto timed = [&ran](std::vector<std::string> flags, int commandStatus) {
        for (const char* argument : {"--time", "--", "sh", "-c", "touch \"$0\"; exit $1"}) {
            flags.push_back(argument);
        }
        flags.push_back(ran);
        flags.push_back(std::to_string(commandStatus));
        return SendArguments(flags);
    };
    const std::string notDecimal = "not a decimal number";
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string error; // part of what it says on stderr
        bool runsCommand = false;
    };
    const Case cases[] = {
        {{sendTool, "--system", "s"}, 2, "--domain"},
        {SendArguments({"--value", "1", "--domain", "nope"}), 2, "nope is not a valid domain name"},
        {SendArguments({"--value", "1", "--domain", "24"}), 2, "Invalid DomainType value"},
        {SendArguments({"--value", "1", "--system", "bad \xFF"}), 2, "not valid UTF-8"},
        {SendArguments({"--value", "1", "--pair", "novalue"}), 2, "KEY=VALUE"},
        {SendArguments({"--value", "1", "--transport", "bogus:"}), 2, "unknown scheme"},
        {SendArguments({"--value", "1", "--transport", "file:" + blocked + "/spool"}), 3, "Not a directory"},
        {SendArguments({"--value", "1", "--group-contact", "", "--print"}), 3, "You must specify a group contact"},
        {SendArguments({"--time"}), 2, "needs a command"},
        {SendArguments({"--time", "--", "/nonexistent/command"}), 127, "cannot run"},

        // memory: would end with the tool, delivered nowhere.
        {SendArguments({"--value", "1", "--transport", "memory:?max=5"}), 2,
         "vxmetrics-send: --transport memory:?max=5 keeps messages inside the tool's own process, which delivers "
         "them nowhere"},
        {timed({"--transport", "memory:"}, 0), 2, "delivers them nowhere"},

        // The date-time in the form the help gives, or none.
        {SendArguments({"--value", "1", "--date-time", "x", "--print"}), 2,
         "--date-time \"x\": not a date-time MM/DD/YYYY hh:mm:ss:mmm"},
        {SendArguments({"--value", "1", "--date-time", "2006-01-02 03:04:05.060", "--print"}), 2, "not a date-time"},
        {SendArguments({"--value", "1", "--date-time", "13/02/2006 03:04:05:060", "--print"}), 2, "not a date-time"},
        {SendArguments({"--value", "1", "--date-time", "02/29/2023 03:04:05:060", "--print"}), 2, "not a date-time"},
        {SendArguments({"--value", "1", "--date-time", "02/28/2023 24:00:00:000", "--print"}), 2, "not a date-time"},
        {SendArguments({"--value", "1", "--date-time", "1/2/2006 03:04:05:060", "--print"}), 2, "not a date-time"},
        {SendArguments({"--value", "1", "--date-time", "12/31/1999 23:59:59:999", "--print"}), 0, ""},
        {SendArguments({"--value", "1", "--date-time", "", "--print"}), 0, ""},
        {timed({"--date-time", "x"}, 0), 2, "not a date-time"},

        // A count is needed, and it must be a decimal number; nan and inf
        // are left to the library's refusal.
        {SendArguments({}), 2, "--value: give the count to send, or --time and a command to time"},
        {SendArguments({"--print"}), 2, "--value: give the count"},
        {SendArguments({"--value", "", "--print"}), 2, "--value \"\": " + notDecimal},
        {SendArguments({"--value", "0x10", "--print"}), 2, "--value \"0x10\": " + notDecimal},
        {SendArguments({"--value", " 1", "--print"}), 2, notDecimal},
        {SendArguments({"--value", "1,5", "--print"}), 2, notDecimal},
        {SendArguments({"--value", "1.", "--print"}), 2, notDecimal},
        {SendArguments({"--value", ".5", "--print"}), 2, notDecimal},
        {SendArguments({"--value", "1e", "--print"}), 2, notDecimal},
        {SendArguments({"--value", "12abc", "--print"}), 2, notDecimal},
        {SendArguments({"--value", "nan", "--print"}), 3, "CountValue must be a finite number"},
        {SendArguments({"--value", "-inf", "--print"}), 3, "CountValue must be a finite number"},
        {SendArguments({"--value", "1e999", "--print"}), 3, "CountValue must be a finite number"},
        {SendArguments({"--value", "-0.5e+2", "--print"}), 0, ""},

        // Pair keys are checked as the library checks them, before sending.
        {SendArguments({"--value", "1", "--pair", "bad key=1", "--print"}), 2,
         "--pair bad key=1: Data pair key \"bad key\" is not a valid XML element name"},
        {SendArguments({"--value", "1", "--pair", "COUNT_VALUE=5", "--print"}), 2,
         "--pair COUNT_VALUE=5: Data pair key \"COUNT_VALUE\" is already an element of the metric"},
        {SendArguments({"--value", "1", "--pair", "count_value=5", "--print"}), 0, ""},

        // With --time, usage errors come before the command runs; a failed
        // command's status wins over a metric that was not sent.
        {timed({"--pair", "DOMAIN=x"}, 0), 2, "is already an element of the metric"},
        {timed({"--pair", "=x"}, 0), 2, "is not a valid XML element name"},
        {timed({"--value", "1"}, 0), 2, "--time sends the elapsed time"},
        {timed({}, 0), 0, "", true},
        {timed({}, 5), 5, "", true},
        {timed({"--group-contact", ""}, 0), 3, "You must specify a group contact", true},
        {timed({"--group-contact", ""}, 5), 5, "You must specify a group contact", true},
        {timed({"--transport", "file:" + blocked + "/spool"}, 0), 3, "Not a directory", true},
    };
    for (const Case& c : cases) {
        std::string command;
        for (std::size_t i = 1; i < c.arguments.size(); ++i) {
            command += " " + c.arguments[i];
        }
        SCOPED_TRACE(command);
        fs::remove(ran);
        const auto result = RunProcess(c.arguments, {"XDG_STATE_HOME=" + temp.path, "QBUS_URL=memory:"});
        EXPECT_EQ(result.status, c.status) << result.err;
        EXPECT_NE(result.err.find(c.error), std::string::npos) << result.err;
        EXPECT_EQ(fs::exists(ran), c.runsCommand);
    }
    EXPECT_EQ(RunProcess({sendTool, "--help"}).status, 0);
    EXPECT_NE(RunProcess({sendTool, "--help"}).out.find("--group-contact"), std::string::npos);
}

// --batch: one metric a line, in the members vxmetrics-spool show --json
// prints, so that what one spool holds can be sent again.
TEST(SendTool, BatchSendsWhatSpoolShowPrints)
{
    CTempFolder temp;
    const std::string first = temp.path + "/first";
    const std::string second = temp.path + "/second";
    const std::vector<std::string> environment = {"XDG_STATE_HOME=" + temp.path, "QBUS_URL="};
    for (const std::vector<std::string>& extra :
         {std::vector<std::string>{"--value", "12.5", "--pair", "TABLE=order_lines", "--date-time",
                                   "01/02/2006 03:04:05:060"},
          std::vector<std::string>{"--value", "-3", "--host", "h1", "--worker", "w\"1\"", "--pair", "NOTE=caf\xC3\xA9",
                                   "--date-time", "01/02/2006 03:04:05:061"}}) {
        std::vector<std::string> arguments = extra;
        arguments.insert(arguments.end(), {"--transport", "file:" + first});
        ASSERT_EQ(RunProcess(SendArguments(arguments), environment).status, 0);
    }
    const auto shown = RunProcess({testing::spoolTool, "--spool", first, "show", "--json"}, environment);
    ASSERT_EQ(shown.status, 0) << shown.err;
    std::ofstream(temp.path + "/lines") << shown.out;

    const auto sent = RunProcess({sendTool, "--batch", temp.path + "/lines", "--transport", "file:" + second},
                                 environment);
    EXPECT_EQ(sent.status, 0) << sent.err;
    EXPECT_EQ(sent.err, "");
    EXPECT_EQ(WaitingDocuments(fs::path(second) / metricsFolder), WaitingDocuments(fs::path(first) / metricsFolder));
    EXPECT_EQ(WaitingDocuments(fs::path(second) / metricsFolder).size(), 2u);
}

TEST(SendTool, BatchTellsEachFailedLineAndSendsTheRest)
{
    CTempFolder temp;
    const std::string good =
        R"({"domain":"DATABASE","system":"orders","instance":"db1","context":"rows","groupContact":"dba",)";
    std::ofstream(temp.path + "/lines") << good << R"("count":1})" << "\n"
                                        << "\n"
                                        << "not json\n"
                                        << good << R"("count":2,"colour":"red"})" << "\n"
                                        << good << R"("count":"3","dateTime":"x"})" << "\n"
                                        << R"({"domain":"DATABASE","system":"s","instance":"i","context":"c","count":4})"
                                        << "\n"
                                        << good << R"("count":5,"dataPairs":{"DOMAIN":"x"}})" << "\n"
                                        << good << R"("count":true})" << "\n"
                                        << R"({"file":"f","error":"cut short"})" << "\n"
                                        << good << R"("count":9,"dataPairs":{"TABLE":"t"}})" << "\n";
    // From standard input, printed rather than sent.
    const auto result = RunProcess({"sh", "-c", "exec \"$0\" --batch - --print < \"$1\"", sendTool,
                                    temp.path + "/lines"},
                                   {"XDG_STATE_HOME=" + temp.path, "QBUS_URL="});
    EXPECT_EQ(result.status, 3);
    EXPECT_EQ(result.err,
              "vxmetrics-send: line 3: JSON at offset 0: not a value\n"
              "vxmetrics-send: line 4: unknown member \"colour\"\n"
              "vxmetrics-send: line 5: dateTime \"x\": not a date-time MM/DD/YYYY hh:mm:ss:mmm (such as 03/10/2006 "
              "14:05:09:250)\n"
              "vxmetrics-send: line 6: not sent: You must specify a group contact\n"
              "vxmetrics-send: line 7: dataPairs member \"DOMAIN\": Data pair key \"DOMAIN\" is already an element of "
              "the metric\n"
              "vxmetrics-send: line 8: \"count\" must be a string or a number\n"
              "vxmetrics-send: line 9: the line holds no metric: cut short\n"
              "vxmetrics-send: 7 of the lines failed, 2 sent\n");
    std::istringstream printed(result.out);
    std::vector<std::string> counts;
    for (std::string line; std::getline(printed, line);) {
        for (const auto& [name, text] : Parse(line)) {
            if (name == "COUNT_VALUE") {
                counts.push_back(text);
            }
        }
    }
    EXPECT_EQ(counts, (std::vector<std::string>{"1.000", "9.000"}));

    const auto usage = RunProcess({sendTool, "--batch", temp.path + "/lines", "--value", "1"});
    EXPECT_EQ(usage.status, 2);
    EXPECT_NE(usage.err.find("--value cannot be given with it"), std::string::npos) << usage.err;
    const auto missing = RunProcess({sendTool, "--batch", temp.path + "/none"});
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.err.find("No such file or directory"), std::string::npos) << missing.err;
}

// A broker's port that takes the connection and never answers: the tool
// waits its bound, keeps the metric, and says what it waited for.
TEST(SendTool, AHostThatNeverAnswersIsNamedWithTheWait)
{
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 16), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string host = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    for (const std::string scheme : {"mqtt", "amqp"}) {
        SCOPED_TRACE(scheme);
        CTempFolder temp;
        const std::string url = scheme + "://" + host;
        const auto result = RunProcess(
            SendArguments({"--value", "1", "--transport", url + "?exit_flush_ms=300&spool=" + temp.path}), {}, 30);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_NE(result.err.find("vxmetrics-send: delivery not yet confirmed (waited 300 ms for a connection to " +
                                  url + "?exit_flush_ms=300&spool=" + temp.path),
                  std::string::npos)
            << result.err;
        EXPECT_NE(result.err.find("); the metric is kept in the spool for vxmetrics-relay to deliver"), std::string::npos)
            << result.err;
        EXPECT_EQ(WaitingDocuments(fs::path(temp.path) / metricsFolder).size(), 1u);
    }
    close(listener);
}

TEST(SendTool, OutputThatCannotBeWrittenIsAFailedSend)
{
    CTempFolder temp;
    struct Case {
        std::vector<std::string> arguments;
        bool toDevFull; // else a pipe whose read end is closed
        std::string error;
    };
    const std::string transportFailure = "vxmetrics-send: the metric was not sent: cannot write the message to standard output: ";
    const Case cases[] = {
        {SendArguments({"--value", "1", "--transport", "stdout:"}), false, transportFailure + "Broken pipe\n"},
        {SendArguments({"--value", "1", "--transport", "stdout:"}), true, transportFailure + "No space left on device\n"},
        {SendArguments({"--value", "1", "--print"}), true,
         "vxmetrics-send: cannot write the document to standard output: No space left on device\n"},
        {SendArguments({"--value", "1", "--print"}), false,
         "vxmetrics-send: cannot write the document to standard output: Broken pipe\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.back() + (c.toDevFull ? " to /dev/full" : " to a pipe without a reader"));
        int out = -1;
        if (c.toDevFull) {
            out = open("/dev/full", O_WRONLY | O_CLOEXEC);
        } else {
            int ends[2];
            ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
            close(ends[0]);
            out = ends[1];
        }
        ASSERT_GE(out, 0);
        const auto result = testing::RunProcessWithOutput(c.arguments, out, {"XDG_STATE_HOME=" + temp.path});
        close(out);
        EXPECT_EQ(result.status, 3);
        EXPECT_EQ(result.err, c.error);
    }
}

TEST(Tools, AFileUrlStoresOnThisHostOnly)
{
    CTempFolder temp;
    const std::vector<std::string> environment = {"XDG_STATE_HOME=" + temp.path, "QBUS_URL="};
    // Stored in the folder the url names, on this host.
    for (const std::string& url : {"file://" + temp.path + "/a", "file://localhost" + temp.path + "/b"}) {
        SCOPED_TRACE(url);
        const auto sent = RunProcess(SendArguments({"--value", "1", "--transport", url}), environment);
        EXPECT_EQ(sent.status, 0) << sent.err;
        EXPECT_EQ(WaitingDocuments(fs::path(url.substr(url.find(temp.path))) / metricsFolder).size(), 1u);
    }
    // Another host is refused, by the send and as the relay's target, and
    // nothing is stored under the path without it.
    const std::string remote = "file://spoolhost" + temp.path + "/c";
    const auto sent = RunProcess(SendArguments({"--value", "1", "--transport", remote}), environment);
    EXPECT_EQ(sent.status, 2);
    EXPECT_NE(sent.err.find("names the host \"spoolhost\""), std::string::npos) << sent.err;
    const auto relayed = RunProcess({relayTool, "--spool", temp.path + "/a", "--to", remote, "--once"}, environment);
    EXPECT_EQ(relayed.status, 2);
    EXPECT_NE(relayed.err.find("names the host \"spoolhost\""), std::string::npos) << relayed.err;
    EXPECT_FALSE(fs::exists(fs::path(temp.path) / "c"));
    EXPECT_EQ(WaitingDocuments(fs::path(temp.path) / "a" / metricsFolder).size(), 1u);
}

TEST(SendTool, AReadOnlySpoolIsToldAsSuch)
{
    CTempFolder temp;
    const std::string spool = temp.path + "/spool";
    const std::vector<std::string> environment = {"XDG_STATE_HOME=" + temp.path, "QBUS_URL="};
    ASSERT_EQ(RunProcess(SendArguments({"--value", "1", "--transport", "file:" + spool}), environment).status, 0);
    // The spool bound read-only in a mount namespace of the send's own,
    // which ends with it: nothing is left mounted.
    const std::string readOnly = "mount --bind \"$1\" \"$1\" && mount -o remount,bind,ro \"$1\"";
    if (RunProcess({"unshare", "--mount", "sh", "-c", readOnly, "sh", spool}).status != 0) {
        GTEST_SKIP() << "cannot mount here (needs the privilege to make a mount namespace)";
    }
    std::vector<std::string> arguments = {"unshare", "--mount", "sh", "-c", readOnly + " && shift && exec \"$@\"",
                                          "sh", spool};
    for (const std::string& argument : SendArguments({"--value", "2", "--transport", "file:" + spool})) {
        arguments.push_back(argument);
    }
    const auto result = RunProcess(arguments, environment);
    EXPECT_EQ(result.status, 3);
    EXPECT_EQ(result.err, "vxmetrics-send: the metric was not sent: cannot store the message in the spool folder " +
                              spool + ": " + spool +
                              "/.vxmetrics-count can be neither opened for writing nor replaced: Read-only file "
                              "system\n");
    EXPECT_EQ(WaitingDocuments(fs::path(spool) / metricsFolder).size(), 1u);
}

TEST(SendTool, TimeRunsTheCommandAndKeepsItsStatus)
{
    CTempFolder temp;
    const auto result = RunProcess(SendArguments({"--time", "--unit", "ms", "--transport", "file:" + temp.path, "--",
                                                  "sh", "-c", "echo from-command; sleep 0.05; exit 7"}));
    EXPECT_EQ(result.status, 7) << result.err;
    EXPECT_EQ(result.out, "from-command\n");
    const std::vector<std::string> sent = WaitingDocuments(fs::path(temp.path) / metricsFolder);
    ASSERT_EQ(sent.size(), 1u);
    std::string count;
    for (const auto& [name, text] : Parse(sent[0])) {
        count = name == "COUNT_VALUE" ? text : count;
    }
    EXPECT_GE(std::stod(count), 50.0);
}

TEST(RelayTool, DeliversTheSpoolByteForByteAndEmptiesIt)
{
    CTempFolder temp;
    const std::string from = temp.path + "/from";
    const std::string to = temp.path + "/to";
    ASSERT_NO_FATAL_FAILURE(testing::SendInto(from, 5));
    const std::vector<std::string> spooled = WaitingDocuments(fs::path(from) / metricsFolder);
    ASSERT_EQ(spooled.size(), 5u);

    const auto result = RunProcess({relayTool, "--spool", from, "--to", "file:" + to, "--once"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.err.find("relayed 5, left 0, set aside 0, failed 0"), std::string::npos) << result.err;
    EXPECT_EQ(WaitingDocuments(fs::path(to) / metricsFolder), spooled);
    EXPECT_TRUE(WaitingDocuments(fs::path(from) / metricsFolder).empty());
    EXPECT_TRUE(Bodies(fs::path(from) / metricsFolder / "cur").empty());
    EXPECT_TRUE(Bodies(fs::path(from) / metricsFolder / "log").empty());
}

TEST(RelayTool, TwoRelaysOnOneSpoolSendEachFileOnce)
{
    CTempFolder temp;
    const std::string from = temp.path + "/from";
    const std::string to = temp.path + "/to";
    ASSERT_NO_FATAL_FAILURE(testing::SendInto(from, 400));
    const pid_t first = testing::StartProcess({relayTool, "--spool", from, "--to", "file:" + to, "--once", "--batch", "7"});
    const pid_t second = testing::StartProcess({relayTool, "--spool", from, "--to", "file:" + to, "--once", "--batch", "5"});
    EXPECT_EQ(testing::WaitProcess(first, 60), 0);
    EXPECT_EQ(testing::WaitProcess(second, 60), 0);
    const std::vector<std::string> delivered = WaitingDocuments(fs::path(to) / metricsFolder);
    EXPECT_EQ(delivered.size(), 400u);
    EXPECT_EQ(std::set<std::string>(delivered.begin(), delivered.end()).size(), 400u);
}

TEST(RelayTool, TargetThatRefusesLeavesEveryFileInPlace)
{
    CTempFolder temp;
    const std::string from = temp.path + "/from";
    const std::string blocked = temp.path + "/file";
    std::ofstream(blocked) << "x";
    ASSERT_NO_FATAL_FAILURE(testing::SendInto(from, 3));
    const auto result = RunProcess({relayTool, "--spool", from, "--to", "file:" + blocked + "/spool", "--once"});
    EXPECT_EQ(result.status, 4) << result.err; // a backlog: what waits can still be delivered
    EXPECT_NE(result.err.find("Not a directory"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("left 3"), std::string::npos) << result.err;
    EXPECT_EQ(WaitingDocuments(fs::path(from) / metricsFolder).size(), 3u);
}

TEST(RelayTool, FollowsTheSpoolAndStopsCleanlyOnSigterm)
{
    CTempFolder temp;
    const std::string from = temp.path + "/from";
    const std::string to = temp.path + "/to";
    const pid_t relay = testing::StartProcess({relayTool, "--spool", from, "--to", "file:" + to, "--poll-ms", "20"});
    ASSERT_EQ(RunProcess(SendArguments({"--value", "1", "--transport", "file:" + from})).status, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (WaitingDocuments(fs::path(to) / metricsFolder).empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(WaitingDocuments(fs::path(to) / metricsFolder).size(), 1u);
    kill(relay, SIGTERM);
    EXPECT_EQ(testing::WaitProcess(relay, 20), 0);
}

TEST(Tools, RefusedTransportUrlsNeverShowTheirPassword)
{
    CTempFolder temp;
    struct Case {
        std::string url;
        std::string error; // the library's refusal, whole, as both tools print it
    };
    const Case cases[] = {
        {"mqtt://ops:hunter/2@127.0.0.1",
         R"(messaging transport url "mqtt://***@127.0.0.1": the port is not a number from 1 to 65535)"},
        {"mqtt://ops:hun?ter@127.0.0.1", R"(messaging transport url "mqtt://***@127.0.0.1": an option is not name=value)"},
        {"mqtt://ops:hun#ter@127.0.0.1?colour=blue",
         R"(messaging transport url "mqtt://ops:***@127.0.0.1?colour=blue": unknown option "colour"; known: qos, max_buffered, exit_flush_ms, spool, spool_fsync, spool_max_files, spool_max_bytes, keepalive)"},
        {"mqtt://ops:hun@ter@127.0.0.1?qos=3",
         R"(messaging transport url "mqtt://ops:***@127.0.0.1?qos=3": option qos="3" is not 0, 1 or 2)"},
        {"mqtt://ops:hun:ter@127.0.0.1:0",
         R"(messaging transport url "mqtt://***@127.0.0.1:0": port "0" is not a number from 1 to 65535)"},
        {"mqtt:user:s3cr3t@h",
         R"(messaging transport url "mqtt:***@h": expected mqtt://[user[:password]@]host[:port][?options])"},
        {"mqtt://ops:12/x@host",
         R"(messaging transport url "mqtt://***@host": an MQTT url takes no path; the topic is the message destination)"},
        {"ftp://ops:s3cr3t@h",
         R"(messaging transport url "ftp://ops:***@h": unknown scheme "ftp"; known: memory, stdout, file, mqtt, mqtts, amqp, amqps)"},
        {"mqtt://ops:1883?qos=s3cr3t@h", R"(messaging transport url "mqtt://***@h": option qos is not a whole number)"},
        {"mqtts://ops:s3cr3t@127.0.0.1?cafile=/nonexistent/ca.crt",
         R"(messaging transport url "mqtts://ops:***@127.0.0.1?cafile=/nonexistent/ca.crt": option cafile="/nonexistent/ca.crt" cannot be read)"},
        {"mqtt://ops:s3%2Fcr%3Ft@127.0.0.1?qos=9",
         R"(messaging transport url "mqtt://ops:***@127.0.0.1?qos=9": option qos="9" is not 0, 1 or 2)"},
    };
    const std::vector<std::string> environment = {"XDG_STATE_HOME=" + temp.path, "QBUS_URL=memory:"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const auto sent = RunProcess(SendArguments({"--value", "1", "--transport", c.url}), environment);
        EXPECT_EQ(sent.status, 2);
        EXPECT_EQ(sent.err, "vxmetrics-send: --transport: " + c.error + "\n");
        EXPECT_EQ(sent.out, "");

        const auto relayed = RunProcess({relayTool, "--spool", temp.path + "/spool", "--to", c.url, "--once"}, environment);
        EXPECT_EQ(relayed.status, 2);
        EXPECT_EQ(relayed.err, "vxmetrics-relay: " + c.error + "\n");
        EXPECT_EQ(relayed.out, "");
    }
}

// Each line of `text` that does not start with one of `starts`.
std::vector<std::string> StrayLines(const std::string& text, const std::vector<std::string>& starts)
{
    std::vector<std::string> stray;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (std::none_of(starts.begin(), starts.end(), [&line](const std::string& s) { return line.rfind(s, 0) == 0; })) {
            stray.push_back(line);
        }
    }
    return stray;
}

TEST(Tools, NamesAndTextsArePrintedEscaped)
{
    CTempFolder temp;
    const std::string spool = temp.path + "/spool";
    const std::vector<std::string> environment = {"XDG_STATE_HOME=" + temp.path, "QBUS_URL="};
    // A metric whose text holds bidirectional, invisible and C1 controls,
    // and files in new/ whose names forge a line and colour the terminal.
    const std::string system = "\xE2\x80\xAE" "abc\xE2\x80\x8B\xC2\x9B" "31m";
    ASSERT_EQ(RunProcess(SendArguments({"--value", "1", "--system", system, "--transport", "file:" + spool}),
                         environment).status, 0);
    // Planted in new/ of the old layout (stores write the log).
    const fs::path waiting = fs::path(spool) / metricsFolder / "new";
    fs::create_directories(waiting);
    fs::permissions(waiting, fs::perms::owner_all, fs::perm_options::replace);
    std::ofstream(waiting / "x\n\x1B[31mFAKE") << "junk";
    std::ofstream(waiting / "y\xE2\x80\xAE" "evil\xC2\x9B\xE2\x81\xA6\xEF\xBB\xBF") << "junk";

    const auto table = RunProcess({testing::spoolTool, "--spool", spool, "show"}, environment);
    const auto json = RunProcess({testing::spoolTool, "--spool", spool, "show", "--json"}, environment);
    EXPECT_NE(table.out.find("\\u202Eabc\\u200B\\u009B31m"), std::string::npos) << table.out;
    EXPECT_NE(table.out.find("/new/x\\n\\x1B[31mFAKE: cannot be read"), std::string::npos) << table.out;
    EXPECT_NE(table.out.find("/new/y\\u202Eevil\\u009B\\u2066\\uFEFF: cannot be read"), std::string::npos)
        << table.out;
    EXPECT_NE(json.out.find(R"("system":"\u202Eabc\u200B\u009B31m")"), std::string::npos) << json.out;
    EXPECT_NE(json.out.find(R"("file":"y\u202Eevil\u009B\u2066\uFEFF")"), std::string::npos) << json.out;

    const auto relayed = RunProcess({relayTool, "--spool", spool, "--to", "file:" + temp.path + "/to", "--once"},
                                    environment);
    EXPECT_EQ(relayed.status, 3); // two files set aside
    EXPECT_NE(relayed.err.find("/bad/x\\n\\x1B[31mFAKE: "), std::string::npos) << relayed.err;
    EXPECT_NE(relayed.err.find("/bad/y\\u202Eevil\\u009B\\u2066\\uFEFF: "), std::string::npos) << relayed.err;
    EXPECT_EQ(StrayLines(relayed.err, {"vxmetrics-relay: set aside ", "relayed 1, "}), std::vector<std::string>{})
        << relayed.err;

    // Values quoted back in errors, by the tools and by CLI11.
    const auto badFlag = RunProcess({relayTool, "--spool", spool, "--to", "stdout:", "--confirm-ms", "\x1B[31m"},
                                    environment);
    EXPECT_EQ(badFlag.status, 2);
    EXPECT_NE(badFlag.err.find("\\x1B[31m"), std::string::npos) << badFlag.err;
    const auto badUrl = RunProcess(SendArguments({"--value", "1", "--transport", "bogus\xC2\x9B" "2J:"}), environment);
    EXPECT_EQ(badUrl.status, 2);
    EXPECT_NE(badUrl.err.find("bogus\\u009B2J:"), std::string::npos) << badUrl.err;
    const auto badRelayUrl = RunProcess({relayTool, "--spool", spool, "--to", "file://h\x1B[31m/x"}, environment);
    EXPECT_EQ(badRelayUrl.status, 2);
    EXPECT_NE(badRelayUrl.err.find("file://h\\x1B[31m/x"), std::string::npos) << badRelayUrl.err;

    for (const std::string& printed : {table.out, table.err, json.out, json.err, relayed.err, badFlag.err, badUrl.err,
                                       badRelayUrl.err}) {
        for (const char* raw : {"\x1B", "\xC2\x9B", "\xE2\x80\xAE", "\xE2\x80\x8B", "\xE2\x81\xA6", "\xEF\xBB\xBF"}) {
            EXPECT_EQ(printed.find(raw), std::string::npos) << printed;
        }
    }
}

TEST(Tools, VersionNamesTheToolAndTheProjectsVersion)
{
    const std::pair<std::string, std::string> cases[] = {
        {sendTool, "vxmetrics-send"},
        {relayTool, "vxmetrics-relay"},
        {VXMETRICS_SPOOL_PATH, "vxmetrics-spool"},
    };
    for (const auto& [tool, name] : cases) {
        SCOPED_TRACE(name);
        const auto result = RunProcess({tool, "--version"});
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, name + " " + VXMETRICS_VERSION + "\n");
        EXPECT_EQ(result.err, "");
    }
}

// The line of `help` that names `option` (its description may follow on the
// next line, when the option's column is long).
std::string HelpLine(const std::string& help, const std::string& option)
{
    const std::size_t start = help.find("\n  " + option + " ");
    if (start == std::string::npos) {
        return std::string();
    }
    const std::size_t end = help.find('\n', start + 1);
    return help.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
}

TEST(Tools, HelpShowsEachOptionsDefault)
{
    struct Case {
        std::string tool;
        std::string option;
        std::string shown; // the end of the option's column; empty: no default shown
    };
    const Case cases[] = {
        {sendTool, "--unit", "=s"},
        {sendTool, "--pair", " ..."}, // no default: an empty list is not shown
        {sendTool, "--domain", "REQUIRED"},
        {relayTool, "--batch", "=100"},
        {relayTool, "--poll-ms", "=500"},
        {relayTool, "--confirm-ms", "=10000"},
        {relayTool, "--reclaim-after", "=600"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tool + " " + c.option);
        const auto result = RunProcess({c.tool, "--help"});
        EXPECT_EQ(result.status, 0) << result.err;
        const std::string line = HelpLine(result.out, c.option);
        ASSERT_FALSE(line.empty()) << result.out;
        // The option's column: up to the description, or the whole line.
        const std::size_t gap = line.find("  ", 2);
        const std::string column = line.substr(0, gap);
        EXPECT_GE(column.size(), c.shown.size()) << line;
        EXPECT_EQ(column.substr(column.size() - std::min(column.size(), c.shown.size())), c.shown) << line;
        EXPECT_EQ(line.find("=[]"), std::string::npos) << line;
    }
}

TEST(Tools, FlagValuesOutsideTheirRangeAreUsageErrors)
{
    CTempFolder temp;
    const std::string spool = temp.path + "/spool";
    const std::string to = temp.path + "/to";
    const std::vector<std::string> environment = {"XDG_STATE_HOME=" + temp.path, "QBUS_URL="};
    ASSERT_EQ(RunProcess(SendArguments({"--value", "1", "--transport", "file:" + spool}), environment).status, 0);
    const std::vector<std::string> relay = {relayTool, "--spool", spool, "--to", "file:" + to, "--once"};
    const std::vector<std::string> show = {testing::spoolTool, "--spool", spool, "show"};
    struct Case {
        std::vector<std::string> tool;
        std::string flag;
        std::vector<std::string> values;
    };
    const Case cases[] = {
        {relay, "--batch", {"", "0", "100001", "-1", "1e3"}},
        {relay, "--poll-ms", {"", "9", "60001"}},
        {relay, "--confirm-ms", {"", "0", "99", "3600001", "-1", "ten", "4294967296"}},
        {relay, "--status-every", {"", "0", "86401", "-1"}},
        {relay, "--reclaim-after", {"", "0", "604801", "-1"}},
        {show, "--limit", {"", "0", "-1", "1.5", "1000000001"}},
        {SendArguments({"--value", "1", "--print"}), "--unit", {"", "sec", "0"}},
    };
    for (const Case& c : cases) {
        for (const std::string& value : c.values) {
            SCOPED_TRACE(c.tool[0] + " " + c.flag + " \"" + value + "\"");
            std::vector<std::string> arguments = c.tool;
            arguments.push_back(c.flag);
            arguments.push_back(value);
            const auto result = RunProcess(arguments, environment);
            EXPECT_EQ(result.status, 2) << result.err;
            EXPECT_NE(result.err.find(c.flag), std::string::npos) << result.err;
            EXPECT_EQ(result.out, "");
        }
    }
    // Nothing was relayed; the values at the ends of the ranges are taken.
    EXPECT_FALSE(fs::exists(to));
    std::vector<std::string> edges = relay;
    for (const char* argument : {"--batch", "1", "--poll-ms", "10", "--confirm-ms", "100", "--status-every", "1",
                                 "--reclaim-after", "1"}) {
        edges.push_back(argument);
    }
    const auto relayed = RunProcess(edges, environment);
    EXPECT_EQ(relayed.status, 0) << relayed.err;
    EXPECT_EQ(WaitingDocuments(fs::path(to) / metricsFolder).size(), 1u);
    // With no claims left to take back, --reclaim-after no longer has to
    // outlast --confirm-ms: a command line that gives it still runs.
    ASSERT_EQ(RunProcess(SendArguments({"--value", "2", "--transport", "file:" + spool}), environment).status, 0);
    const auto shorter = RunProcess({relayTool, "--spool", spool, "--to", "file:" + to, "--once", "--confirm-ms",
                                     "3600000", "--reclaim-after", "9"},
                                    environment);
    EXPECT_EQ(shorter.status, 0) << shorter.err;
    EXPECT_EQ(WaitingDocuments(fs::path(to) / metricsFolder).size(), 2u);
}

TEST(SendTool, UnknownDomainListsTheValidOnes)
{
    CTempFolder temp;
    const std::string valid = "; valid: BACKEND, CPAT, DATABASE, FACILITIES, FRONTEND, VESK, ZOB, ZOC, ZOD, ZOF, NETWORK, "
                              "NT, SAP, TECH, UNIX, UPTIME, VMS, ORNEL, TREVALLE, QUARNETTO, TECH_PELANGKOR, KOTABERU, "
                              "PELANGKOR, or their numbers 1 to 23\n";
    const std::pair<std::string, std::string> cases[] = {
        {"nope", "vxmetrics-send: --domain nope: nope is not a valid domain name" + valid},
        {"backend", "vxmetrics-send: --domain backend: backend is not a valid domain name" + valid},
        {"0", "vxmetrics-send: --domain 0: Invalid DomainType value" + valid},
        {"24", "vxmetrics-send: --domain 24: Invalid DomainType value" + valid},
    };
    for (const auto& [domain, error] : cases) {
        SCOPED_TRACE(domain);
        const auto result = RunProcess(SendArguments({"--value", "1", "--domain", domain, "--print"}),
                                       {"XDG_STATE_HOME=" + temp.path});
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.err, error);
        EXPECT_EQ(result.out, "");
    }
}

} // namespace
} // namespace qel
