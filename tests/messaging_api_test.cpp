// The messaging functions as an application's own tests use them.
#include <qel/messaging.h>
#include <qel/vxmetricsw.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace qel {
namespace {

TEST(MessagingApi, MemoryTransportCapturesWhatAnApplicationSends)
{
    messaging::UseTransport("memory:");
    messaging::TakeSentMessages();
    ASSERT_TRUE(CVXMetricsw::SendMetrics(CVXMetricsw::DOMAIN_UPTIME, u"web", u"w1", u"up", u"ops", 1.0, false)
                    .succeeded);
    ASSERT_TRUE(CVXMetricsw::SendMetrics(CVXMetricsw::DOMAIN_UPTIME, u"web", u"w2", u"up", u"ops", 2.0, false)
                    .succeeded);
    EXPECT_TRUE(messaging::Flush(std::chrono::milliseconds(100)));

    const std::vector<messaging::SentMessage> sent = messaging::TakeSentMessages();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].destination, u"QEL/MFG/BACKEND/METRICS/MSG");
    EXPECT_NE(sent[0].contents.find(u"<INSTANCE>w1</INSTANCE>"), std::u16string::npos);
    EXPECT_NE(sent[1].contents.find(u"<INSTANCE>w2</INSTANCE>"), std::u16string::npos);
    EXPECT_TRUE(messaging::TakeSentMessages().empty());
}

TEST(MessagingApi, UnknownOrMalformedUrlsAreRefusedWithAReason)
{
    messaging::UseTransport("memory:");
    for (const std::string url : {"", "memory", "memory:extra", "carrier-pigeon://loft", "MEMORY:"}) {
        try {
            messaging::UseTransport(url);
            ADD_FAILURE() << url << " was accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find("\"" + url + "\""), std::string::npos) << e.what();
        }
    }
    // A refused url leaves the transport in use as it was.
    messaging::TakeSentMessages();
    ASSERT_TRUE(CVXMetricsw::SendMetrics(CVXMetricsw::DOMAIN_UPTIME, u"web", u"w1", u"up", u"ops", 1.0, false)
                    .succeeded);
    EXPECT_EQ(messaging::TakeSentMessages().size(), 1u);
}

} // namespace
} // namespace qel
