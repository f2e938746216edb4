// The transport chosen from the environment at first use. Each test runs in
// a process of its own, with QBUS_URL set as its name says.
#include <qel/messaging.h>
#include <qel/vxmetricsw.h>

#include <gtest/gtest.h>

namespace qel {
namespace {

SendMetricsResultw SendOne()
{
    return CVXMetricsw::SendMetrics(CVXMetricsw::DOMAIN_UPTIME, u"web", u"w1", u"up", u"ops", 1.0, false);
}

TEST(Environment, UnsetMeansMemory)
{
    EXPECT_TRUE(SendOne().succeeded);
    EXPECT_EQ(messaging::TakeSentMessages().size(), 1u);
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
        EXPECT_NE(result.errorMessage.find(u"\"bogus:\" has an unknown scheme"), std::u16string::npos);
    }
    // Choosing a transport in code still works.
    messaging::UseTransport("memory:");
    EXPECT_TRUE(SendOne().succeeded);
}

} // namespace
} // namespace qel
