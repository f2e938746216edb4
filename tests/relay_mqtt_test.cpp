// The tools end to end with a real broker: vxmetrics-send into a file spool,
// vxmetrics-relay from there to mosquitto on 127.0.0.1, a subscriber at the
// other end.
#include "mqtt/subscriber.h"
#include "support/mosquitto_broker.h"
#include "support/process.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace qel {
namespace {

namespace fs = std::filesystem;
using testing::RunProcess;

const std::string metricsTopic = "QEL/MFG/BACKEND/METRICS/MSG";

std::vector<std::string> Waiting(const std::string& spool)
{
    std::vector<std::string> bodies;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(spool + "/" + metricsTopic + "/new", error)) {
        std::ifstream in(entry.path(), std::ios::binary);
        bodies.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::sort(bodies.begin(), bodies.end());
    return bodies;
}

void SendInto(const std::string& spool, int count)
{
    for (int i = 0; i < count; ++i) {
        const auto result = RunProcess({VXMETRICS_SEND_PATH, "--domain", "NETWORK", "--system", "edge", "--instance",
                                        "r" + std::to_string(i), "--context", "packets", "--group-contact", "noc",
                                        "--value", std::to_string(i), "--transport", "file:" + spool});
        ASSERT_EQ(result.status, 0) << result.err;
    }
}

TEST(RelayToBroker, SendRelayArrive)
{
    testing::CTempFolder temp;
    const std::string spool = temp.path + "/spool";
    SendInto(spool, 3);
    const std::vector<std::string> spooled = Waiting(spool);
    ASSERT_EQ(spooled.size(), 3u);

    testing::CMosquittoBroker broker;
    broker.Start();
    testing::CMqttSubscriber subscriber(broker.PahoUri(), metricsTopic);
    const auto result = RunProcess({VXMETRICS_RELAY_PATH, "--spool", spool, "--to", broker.Url(), "--once"}, {}, 60);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.err.find("relayed 3, left 0"), std::string::npos) << result.err;

    std::vector<std::string> arrived;
    for (const auto& message : subscriber.WaitForCount(3, std::chrono::seconds(20))) {
        EXPECT_EQ(message.topic, metricsTopic);
        arrived.push_back(message.payload);
    }
    std::sort(arrived.begin(), arrived.end());
    EXPECT_EQ(arrived, spooled);
    EXPECT_TRUE(Waiting(spool).empty());
}

TEST(RelayToBroker, AMessageTheBrokerCannotCarryIsSetAsideAndTheRestFlow)
{
    testing::CTempFolder temp;
    const std::string spool = temp.path + "/spool";
    SendInto(spool, 50);
    // Oldest of all, under a destination that a file may name but an MQTT
    // topic may not.
    fs::create_directories(spool + "/a+b/new");
    std::ofstream(spool + "/a+b/new/00000000000000000001.1_x.0000000001") << Waiting(spool).at(0);

    testing::CMosquittoBroker broker;
    broker.Start();
    testing::CMqttSubscriber subscriber(broker.PahoUri(), "#");
    const auto result = RunProcess(
        {VXMETRICS_RELAY_PATH, "--spool", spool, "--to", broker.Url(), "--once", "--batch", "10"}, {}, 60);
    EXPECT_EQ(result.status, 3) << result.err;
    EXPECT_NE(result.err.find("relayed 50, left 0, set aside 1, failed 0"), std::string::npos) << result.err;
    const std::string note = spool + "/a+b/bad/00000000000000000001.1_x.0000000001.why";
    std::ifstream in(note);
    const std::string reason((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(reason.rfind("the target refused it: ", 0), 0u) << reason;
    EXPECT_NE(result.err.find(reason), std::string::npos) << result.err;
    EXPECT_EQ(subscriber.WaitForCount(50, std::chrono::seconds(20)).size(), 50u);
}

TEST(RelayToBroker, BrokerDownLeavesTheSpoolAsItWas)
{
    testing::CTempFolder temp;
    const std::string spool = temp.path + "/spool";
    SendInto(spool, 2);
    const std::vector<std::string> spooled = Waiting(spool);
    const std::string target = "mqtt://127.0.0.1:" + std::to_string(testing::FreeLoopbackPort()) + "?exit_flush_ms=200";
    // The target's own exit spool would store the messages a second time,
    // under the state folder: it must keep nothing.
    const std::string stateHome = temp.path + "/state";
    const auto result = RunProcess(
        {VXMETRICS_RELAY_PATH, "--spool", spool, "--to", target, "--once", "--confirm-ms", "1000"},
        {"XDG_STATE_HOME=" + stateHome}, 60);
    EXPECT_EQ(result.status, 3) << result.err;
    EXPECT_NE(result.err.find("left 2"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("vxmetrics-relay: the target did not confirm delivery in time: cannot connect to " +
                              target + ": TCP/TLS connect failure\n"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(Waiting(spool), spooled);
    EXPECT_FALSE(fs::exists(stateHome)) << "the relay's target spooled at its exit";

    const auto withSpool = RunProcess({VXMETRICS_RELAY_PATH, "--spool", spool, "--to", target + "&spool=" + stateHome,
                                       "--once"});
    EXPECT_EQ(withSpool.status, 2) << withSpool.err;
    EXPECT_EQ(Waiting(spool), spooled);
}

TEST(SendToBroker, SaysKeptOnlyForWhatWasKeptAndWhy)
{
    testing::CTempFolder temp;
    const std::string down = "mqtt://127.0.0.1:" + std::to_string(testing::FreeLoopbackPort()) + "?exit_flush_ms=300";
    const auto send = [](const std::string& url) {
        return RunProcess({VXMETRICS_SEND_PATH, "--domain", "NETWORK", "--system", "edge", "--instance", "r1",
                           "--context", "packets", "--group-contact", "noc", "--value", "1", "--transport", url});
    };
    const std::string kept = down + "&spool=" + temp.path + "/spool";
    const auto keptResult = send(kept);
    EXPECT_EQ(keptResult.status, 0) << keptResult.err;
    EXPECT_EQ(keptResult.err, "vxmetrics-send: delivery not yet confirmed (cannot connect to " + kept +
                                  ": TCP/TLS connect failure); the metric is kept in the spool for vxmetrics-relay "
                                  "to deliver\n");
    EXPECT_EQ(Waiting(temp.path + "/spool").size(), 1u);

    // A spool that cannot take it: not kept, and said so.
    std::ofstream(temp.path + "/file") << "x";
    const std::string lost = down + "&spool=" + temp.path + "/file/spool";
    const auto lostResult = send(lost);
    EXPECT_EQ(lostResult.status, 3) << lostResult.err;
    EXPECT_EQ(lostResult.err, "vxmetrics-send: the metric was not delivered: 1 messages not yet delivered to " + lost +
                                  " could not be stored either: cannot store the message in the spool folder " +
                                  temp.path + "/file/spool: " + temp.path +
                                  "/file/spool cannot be opened: Not a directory\n");
}

} // namespace
} // namespace qel
