// The transport chosen from the environment at first use. Each test runs in
// a process of its own, with QBUS_URL set as its name says.
#include "support/spool_contents.h"

#include <qel/messaging.h>
#include <qel/vxmetricsw.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace qel {
namespace {

SendMetricsResultw SendOne()
{
    return CVXMetricsw::SendMetrics(CVXMetricsw::DOMAIN_UPTIME, u"web", u"w1", u"up", u"ops", 1.0, false);
}

TEST(Environment, UnsetMeansTheDefaultSpool)
{
    const char* stateHome = std::getenv("XDG_STATE_HOME");
    ASSERT_NE(stateHome, nullptr);
    const std::filesystem::path waiting =
        std::filesystem::path(stateHome) / "vxmetrics/spool/QEL/MFG/BACKEND/METRICS/MSG";
    std::filesystem::remove_all(std::filesystem::path(stateHome) / "vxmetrics");

    ASSERT_TRUE(SendOne().succeeded);
    const std::vector<std::string> stored = qel::testing::LoggedDocuments(waiting.string());
    ASSERT_EQ(stored.size(), 1u);
    const std::string& contents = stored[0];
    EXPECT_EQ(contents.rfind("<opv:Operations ", 0), 0u);
    EXPECT_NE(contents.find("<SYSTEM>web</SYSTEM>"), std::string::npos);
    EXPECT_TRUE(messaging::TakeSentMessages().empty());
}

TEST(Environment, UrlSelectsTheTransport)
{
    EXPECT_TRUE(SendOne().succeeded);
    EXPECT_EQ(messaging::TakeSentMessages().size(), 1u);
}

TEST(Environment, BadUrlFailsEverySendWithItsReason)
{
    for (int i = 0; i < 2; ++i) {
        const SendMetricsResultw result = SendOne();
        EXPECT_FALSE(result.succeeded);
        EXPECT_NE(result.errorMessage.find(u"\"bogus:\": unknown scheme \"bogus\""), std::u16string::npos);
    }
    // The functions that promise not to throw keep it: a flush is false and
    // says why.
    EXPECT_FALSE(messaging::Flush(std::chrono::milliseconds(100)));
    EXPECT_NE(messaging::GetLastDeliveryError().find("\"bogus:\": unknown scheme \"bogus\""), std::string::npos)
        << messaging::GetLastDeliveryError();
    EXPECT_EQ(messaging::GetStats().handedOver, 0u);
    EXPECT_TRUE(messaging::TakeSentMessages().empty());
    messaging::SetDeliveryEventHandler([](const messaging::DeliveryEvent&) {});
    messaging::SetDeliveryEventHandler(nullptr);
    // Choosing a transport in code still works.
    messaging::UseTransport("memory:");
    EXPECT_TRUE(SendOne().succeeded);
}

} // namespace
} // namespace qel
