// The public checks say beforehand what a send or a relay would find wrong,
// in the same words.
#include <qel/messaging.h>
#include <qel/metricchecks.h>
#include <qel/metriccapture.h>
#include <qel/vxmetricsw.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qel {
namespace {

using M = CVXMetricsw;

// For a key the send accepts, both sides are the empty string, so one comparison covers good and
// bad keys without stating which is which.
TEST(MetricChecks, AKeyIsRefusedBeforehandExactlyWhenTheSendRefusesIt)
{
    // The spaces in this key begin after its fiftieth character, so a check that judged the whole
    // key while the send judged a cut one would disagree here.
    const std::u16string longKey = std::u16string(50, u'K') + u" and what is cut off";
    const std::u16string keys[] = {u"TABLE", u"bad key", u"COUNT_VALUE", u"", longKey, u"9lives"};
    CMetricCapture capture;
    for (const std::u16string& key : keys) {
        SCOPED_TRACE(ToUtf8(key));
        M metric(M::DOMAIN_DATABASE, u"orders", u"db1", u"rows", u"dba", 1, false);
        metric.AddDataPair(key, u"v");
        const SendMetricsResultw result = metric.SendMetricsValue();
        EXPECT_EQ(DataPairKeyProblem(key), result.errorMessage);
        EXPECT_EQ(result.succeeded, DataPairKeyProblem(key).empty());
    }
}

TEST(MetricChecks, EveryDocumentSentPassesTheDocumentCheckAndACutOneDoesNot)
{
    messaging::UseTransport("memory:");
    // Takes out whatever earlier tests left in the store, so that the one message counted below is
    // the one sent here.
    messaging::TakeSentMessages();
    ASSERT_TRUE(M::SendMetrics(M::DOMAIN_UPTIME, u"web", u"w1", u"up", u"ops", 2, false).succeeded);
    const std::vector<messaging::SentMessage> sent = messaging::TakeSentMessages();
    ASSERT_EQ(sent.size(), 1u);
    const std::u16string document = sent[0].contents;
    EXPECT_EQ(MetricDocumentProblem(document), "");

    struct Case {
        std::u16string contents;
        std::string problem;
    };
    // The start is judged before the end: the second text fails both and is reported for its
    // start. The last one lacks just the final character of the end tag.
    const Case cases[] = {
        {u"", "it is empty"},
        {u"<doc/>", "it is not a metric document: it does not open with the envelope's start tag"},
        {document.substr(0, document.size() - 1), "it is cut short: it does not end with the envelope's end tag"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MetricDocumentProblem(c.contents), c.problem) << ToUtf8(c.contents);
    }
}

} // namespace
} // namespace qel
