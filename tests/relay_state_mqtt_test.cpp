// What vxmetrics-relay tells others without a port, against a real broker
// and a closed port: its status file (JSON) and metrics file (the
// Prometheus text format), vxmetrics-spool status reading the first, and a
// refused connection reported at once.
#include "jsonvalue.h"
#include "support/mosquitto_broker.h"
#include "support/process.h"
#include "support/temp_folder.h"
#include "support/tool_commands.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <thread>

namespace qel {
namespace {

using testing::CTempFolder;
using testing::ReadFile;
using testing::RunProcess;
using testing::SendInto;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(RelayState, TheStatusAndMetricsFilesSayWhatWasRelayedWhatWaitsAndWhetherTheTargetIsUp)
{
    struct Case {
        const char* name;
        bool up;
    };
    for (const Case& c : {Case{"a broker that takes them", true}, Case{"a closed port", false}}) {
        SCOPED_TRACE(c.name);
        CTempFolder temp;
        const std::string spool = temp.path + "/spool";
        SendInto(spool, 3);
        testing::CMosquittoBroker broker;
        std::string target;
        if (c.up) {
            broker.Start();
            target = broker.Url();
        } else {
            // A password in the url never reaches what the relay writes.
            target = "mqtt://relay:s3cret-word@127.0.0.1:" + std::to_string(testing::FreeLoopbackPort());
        }
        const std::string statusFile = temp.path + "/status.json";
        const std::string metricsFile = temp.path + "/relay.prom";
        const auto result =
            RunProcess({testing::relayTool, "--spool", spool, "--to", target, "--once", "--confirm-ms", "500",
                        "--status-file", statusFile, "--metrics-file", metricsFile});
        EXPECT_EQ(result.status, c.up ? 0 : 4) << result.err;

        const std::string json = ReadFile(statusFile);
        const std::string metrics = ReadFile(metricsFile);
        const tools::CJsonValue status = tools::ParseJson(json);
        EXPECT_EQ(status["spool"].text, spool);
        EXPECT_FALSE(status["running"].boolean);
        EXPECT_EQ(status["relayed"].text, c.up ? "3" : "0") << json;
        EXPECT_EQ(status["waiting"].text, c.up ? "0" : "3") << json;
        EXPECT_EQ(status["inFlight"].text, "0") << json;
        EXPECT_EQ(status["claimed"].text, "0") << json;
        EXPECT_EQ(status["failed"].text, "0") << json;
        EXPECT_EQ(status["setAside"].text, "0") << json;
        EXPECT_EQ(status["targetState"].text, c.up ? "up" : "down") << json;
        EXPECT_EQ(status["lastError"].IsNull(), c.up) << json;
        EXPECT_EQ(status["oldestWaitingAgeSeconds"].IsNull(), c.up) << json;
        if (!c.up) {
            EXPECT_TRUE(Contains(status["lastError"].text, "cannot connect to mqtt://relay:***@127.0.0.1:")) << json;
        }
        for (const std::string& written : {json, metrics, result.err}) {
            EXPECT_FALSE(Contains(written, "s3cret")) << written;
        }

        for (const char* family : {"relayed_total counter", "set_aside_total counter", "failed_total counter",
                                   "waiting gauge", "in_flight gauge", "target_up gauge",
                                   "oldest_waiting_age_seconds gauge"}) {
            EXPECT_TRUE(Contains(metrics, std::string("\n# TYPE vxmetrics_relay_") + family + "\n")) << metrics;
        }
        EXPECT_TRUE(Contains(metrics, std::string("\nvxmetrics_relay_relayed_total ") + (c.up ? "3" : "0") + "\n"))
            << metrics;
        EXPECT_TRUE(Contains(metrics, std::string("\nvxmetrics_relay_waiting ") + (c.up ? "0" : "3") + "\n"))
            << metrics;
        EXPECT_TRUE(Contains(metrics, std::string("\nvxmetrics_relay_target_up ") + (c.up ? "1" : "0") + "\n"))
            << metrics;

        // vxmetrics-spool status shows it, as a line and as JSON.
        const auto shown = RunProcess({testing::spoolTool, "--spool", spool, "status", "--relay-status", statusFile});
        EXPECT_EQ(shown.status, 0) << shown.err;
        EXPECT_TRUE(Contains(shown.out, std::string("\nrelay: relayed ") + (c.up ? "3, waiting 0" : "0, waiting 3") +
                                            ", in flight 0, set aside 0, failed 0; target " +
                                            (c.up ? "up" : "down")))
            << shown.out;
        const auto shownJson =
            RunProcess({testing::spoolTool, "--spool", spool, "status", "--json", "--relay-status", statusFile});
        EXPECT_EQ(shownJson.status, 0) << shownJson.err;
        EXPECT_EQ(tools::ParseJson(shownJson.out)["relay"]["targetState"].text, c.up ? "up" : "down")
            << shownJson.out;
    }
}

TEST(RelayState, ATargetThatRefusesTheConnectionIsReportedAtOnce)
{
    CTempFolder temp;
    const std::string spool = temp.path + "/spool";
    SendInto(spool, 1);
    const std::string target = "mqtt://127.0.0.1:" + std::to_string(testing::FreeLoopbackPort());
    const std::string log = temp.path + "/relay.log";
    // Confirmations may take a minute; the refusal is told long before.
    const pid_t relay = testing::StartProcess({"sh", "-c", "exec \"$0\" --spool \"$1\" --to \"$2\" --confirm-ms 60000 2>\"$3\"",
                                               testing::relayTool, spool, target, log});
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    const std::string expected = "vxmetrics-relay: target " + target + " is down: cannot connect to " + target;
    while (!Contains(ReadFile(log), expected) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(Contains(ReadFile(log), expected)) << ReadFile(log);
    kill(relay, SIGKILL); // a stop would wait out the confirm time
    testing::WaitProcess(relay, 20);
}

} // namespace
} // namespace qel
