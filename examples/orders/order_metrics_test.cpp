#include <qel/metriccapture.h>

#include <gtest/gtest.h>

void ReportRows(double rows);

TEST(OrderMetrics, ReportsTheRowsWritten)
{
    qel::CMetricCapture capture; // sends go to memory: until it ends
    ReportRows(12.5);

    qel::MetricDocumentFields expected;
    expected.domain = u"DATABASE";
    expected.system = u"orders";
    expected.instance = u"db1";
    expected.context = u"rows";
    expected.groupContact = u"dba";
    expected.countValue = u"12.500";
    expected.dataPairs = {{u"TABLE", u"order_lines"}};
    std::vector<qel::MetricDocumentFields> sent = capture.TakeSent();
    ASSERT_EQ(sent.size(), 1u);
    expected.dateTime = sent[0].dateTime; // the local time of the send
    EXPECT_EQ(sent[0], expected);
}
