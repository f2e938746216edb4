// For an application's own tests: the capture of what was sent, the fields'
// comparison and their printing.
#include <qel/metriccapture.h>
#include <qel/transportscope.h>
#include <qel/vxmetricsw.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace qel {
namespace {

using M = CVXMetricsw;

SendMetricsResultw SendOne(double value)
{
    return M::SendMetrics(M::DOMAIN_UPTIME, u"web", u"w1", u"up", u"ops", value, false);
}

// The transport found is the one put back, as it was: here a memory
// transport bounded to one message, which the capture's own is not.
TEST(MetricCapture, HandsBackWhatWasSentAndPutsBackTheTransportItFound)
{
    messaging::UseTransport("memory:?max=1");
    messaging::TakeSentMessages();
    ASSERT_TRUE(SendOne(0).succeeded); // left in the store: the capture drops it
    {
        CMetricCapture capture;
        ASSERT_TRUE(SendOne(1).succeeded);
        ASSERT_TRUE(SendOne(2).succeeded);
        const std::vector<MetricDocumentFields> sent = capture.TakeSent();
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[0].countValue, u"1.000");
        EXPECT_EQ(sent[1].countValue, u"2.000");
        EXPECT_TRUE(capture.TakeSent().empty());
    }
    ASSERT_TRUE(SendOne(3).succeeded);
    EXPECT_FALSE(SendOne(4).succeeded); // the bound of the transport found
    messaging::TakeSentMessages();

    EXPECT_THROW(messaging::CTransportScope("nowhere:"), std::invalid_argument);
    ASSERT_TRUE(SendOne(5).succeeded); // nothing changed
    EXPECT_FALSE(SendOne(6).succeeded);
    messaging::UseTransport("memory:");
    messaging::TakeSentMessages();
}

MetricDocumentFields Example()
{
    return {u"DATABASE", u"orders", u"db1", u"rows", u"01/02/2006 03:04:05:060", u"dba", u"12.500", u"",
            u"w1", {{u"TABLE", u"order_lines"}}};
}

TEST(MetricCapture, FieldsCompareByEveryField)
{
    EXPECT_EQ(Example(), Example());
    std::u16string MetricDocumentFields::*texts[] = {
        &MetricDocumentFields::domain,       &MetricDocumentFields::system,     &MetricDocumentFields::instance,
        &MetricDocumentFields::context,      &MetricDocumentFields::dateTime,   &MetricDocumentFields::groupContact,
        &MetricDocumentFields::countValue,   &MetricDocumentFields::hostName,   &MetricDocumentFields::worker};
    for (auto text : texts) {
        MetricDocumentFields other = Example();
        other.*text += u"x";
        EXPECT_NE(other, Example()) << ::testing::PrintToString(other);
    }
    MetricDocumentFields other = Example();
    other.dataPairs.push_back({u"ATTR_1", u"a"});
    EXPECT_NE(other, Example());
}

TEST(MetricCapture, FieldsPrintInUtf8)
{
    MetricDocumentFields fields = Example();
    fields.system = u"zähler \"a\\b\"\n";
    EXPECT_EQ(::testing::PrintToString(fields),
              "{domain \"DATABASE\", system \"zähler \\\"a\\\\b\\\"\\x0a\", instance \"db1\", context \"rows\", "
              "dateTime \"01/02/2006 03:04:05:060\", groupContact \"dba\", countValue \"12.500\", hostName \"\", "
              "worker \"w1\", dataPairs {\"TABLE\" \"order_lines\"}}");
}

} // namespace
} // namespace qel
