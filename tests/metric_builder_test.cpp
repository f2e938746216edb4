// qel/metric.h: a metric in UTF-8 with named fields, through the metrics
// object and its checks.
#include <qel/metric.h>
#include <qel/metriccapture.h>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qel {
namespace {

using M = CVXMetricsw;

// The chained setters fill one metric, SendValue sends it, and the capture hands back the fields
// of what was sent, so a field lost or swapped on the way shows as a difference.
TEST(MetricBuilder, EveryFieldReachesTheDocument)
{
    CMetricCapture capture;
    const CMetricResult sent = Metric(M::DOMAIN_DATABASE)
                                   .System("orders")
                                   .Instance("db1")
                                   .Context("zählung")
                                   .GroupContact("dba")
                                   .Host("db1.example")
                                   .Worker("w1")
                                   .DateTime("01/02/2006 03:04:05:060")
                                   .Pair("TABLE", "order_lines")
                                   .Pair("ATTR_1", "a & b")
                                   .SendValue(12.5);
    ASSERT_TRUE(sent) << sent.errorMessage;
    EXPECT_TRUE(sent.errorMessage.empty());
    // The initialiser follows the member order of MetricDocumentFields, so date-time and contact
    // come before the count. The pairs are expected sorted by key: TABLE was added first, yet
    // ATTR_1 precedes it. The count 12.5 is written with three decimals, 12.500.
    MetricDocumentFields expected{u"DATABASE", u"orders", u"db1", u"zählung", u"01/02/2006 03:04:05:060", u"dba",
                                  u"12.500", u"db1.example", u"w1", {{u"ATTR_1", u"a & b"}, {u"TABLE", u"order_lines"}}};
    EXPECT_EQ(capture.TakeSent(), std::vector<MetricDocumentFields>{expected});

    CMetric timed = Metric(M::DOMAIN_UNIX).System("backup").Instance("nightly").Context("duration").GroupContact("ops");
    // SendTime fails on a metric without a Mark, so Mark has to come first. The last argument of
    // the date-time counts hundredths of a second: 99 is written as 990 milliseconds.
    timed.TimeUnit(M::TIME_UNIT_MILLISECONDS).DateTime(CVXDateTimew(2005, 12, 31, 23, 59, 59, 99)).Mark();
    ASSERT_TRUE(timed.SendTime());
    const std::vector<MetricDocumentFields> times = capture.TakeSent();
    ASSERT_EQ(times.size(), 1u);
    EXPECT_EQ(times[0].dateTime, u"12/31/2005 23:59:59:990");
    EXPECT_GE(std::stod(ToUtf8(times[0].countValue)), 0.0);
}

// Each kind of field with a byte that is not UTF-8: a failed result naming
// the field, never a throw, and nothing sent.
TEST(MetricBuilder, TextThatIsNotUtf8FailsTheSendWithItsReason)
{
    // The byte 0xff occurs nowhere in UTF-8. Two good bytes precede it, so the reported position
    // is byte 2, counted from zero.
    const std::string bad = "ab\xff";
    const struct {
        const char* field;
        std::function<CMetric&(CMetric&)> set;
    } cases[] = {
        {"System", [&](CMetric& m) -> CMetric& { return m.System(bad); }},
        {"Instance", [&](CMetric& m) -> CMetric& { return m.Instance(bad); }},
        {"Context", [&](CMetric& m) -> CMetric& { return m.Context(bad); }},
        {"GroupContact", [&](CMetric& m) -> CMetric& { return m.GroupContact(bad); }},
        {"Host", [&](CMetric& m) -> CMetric& { return m.Host(bad); }},
        {"Worker", [&](CMetric& m) -> CMetric& { return m.Worker(bad); }},
        {"DateTime", [&](CMetric& m) -> CMetric& { return m.DateTime(bad); }},
        {"Pair", [&](CMetric& m) -> CMetric& { return m.Pair(bad, "v"); }},
        {"Pair", [&](CMetric& m) -> CMetric& { return m.Pair("KEY", bad); }},
    };
    CMetricCapture capture;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        CMetric metric = Metric(M::DOMAIN_DATABASE).System("orders").Instance("db1").Context("rows");
        // The contact completes the metric before the bad text is set, so nothing but that text
        // can make the send fail.
        c.set(metric.GroupContact("dba"));
        CMetricResult sent{};
        ASSERT_NO_THROW(sent = metric.SendValue(1.0));
        EXPECT_FALSE(sent.succeeded);
        // rfind with position 0 matches at the start of the message or not at all, so this checks
        // a prefix. A bad key and a bad value are both reported under Pair.
        EXPECT_EQ(sent.errorMessage.rfind(std::string(c.field) + ": qel::FromUtf8: not valid UTF-8: byte 2", 0), 0u)
            << sent.errorMessage;
        EXPECT_FALSE(metric.Mark().SendTime()); // the first failure stays
    }
    EXPECT_TRUE(capture.TakeSent().empty());
}

// Under the exceptions policy each failure throws where it happens; under the
// absorbing one it is the failed result, with the object's own reason.
TEST(MetricBuilder, ThePolicyDecidesBetweenThrowAndFailedResult)
{
    CMetricCapture capture;
    // These two bytes are an overlong form of a slash, which UTF-8 forbids. The setter itself
    // throws, before any send.
    EXPECT_THROW(Metric(M::DOMAIN_DATABASE, true).System("\xc0\xaf"), std::invalid_argument);
    // The missing group contact is found by the send, not by a setter, hence the exception type of
    // the metrics object.
    EXPECT_THROW((void)Metric(M::DOMAIN_DATABASE, true).System("orders").Instance("db1").Context("rows").SendValue(1),
                 CVXExceptionw);
    EXPECT_THROW((void)Metric(M::DOMAIN_DATABASE, true).SendTime(), CVXExceptionw);

    const CMetricResult noContact = Metric(M::DOMAIN_DATABASE).System("orders").Instance("db1").Context("rows")
                                        .SendValue(1);
    // Holds the same values as the chain above with an empty contact, so that the two refusals can
    // be compared word for word.
    M object(M::DOMAIN_DATABASE, u"orders", u"db1", u"rows", u"", 1.0, false);
    EXPECT_FALSE(noContact.succeeded);
    EXPECT_EQ(noContact.errorMessage, ToUtf8(object.SendMetricsValue().errorMessage));
    // This metric is complete apart from its count, which is infinite, so the refusal can be about
    // nothing else.
    const CMetricResult infinite =
        Metric(M::DOMAIN_DATABASE).System("orders").Instance("db1").Context("rows").GroupContact("dba")
            .SendValue(HUGE_VAL);
    EXPECT_EQ(infinite.errorMessage, "CountValue must be a finite number");
    const CMetricResult unmarked = Metric(M::DOMAIN_DATABASE).SendTime();
    EXPECT_FALSE(unmarked.succeeded);
    EXPECT_FALSE(unmarked.errorMessage.empty());
    EXPECT_TRUE(capture.TakeSent().empty());
}

} // namespace
} // namespace qel
