// The one-shot sends: every form maps each value to its own element.
#include "support/capturing_transport.h"
#include "support/fake_clock.h"
#include "support/document_elements.h"

#include <qel/messaging.h>
#include <qel/vxmetricsw.h>

#include <gtest/gtest.h>

#include <functional>

namespace qel {
namespace {

using M = CVXMetricsw;
using testing::CXmlElements;

// Returns the elements of the one message that the send under test produced. Taking the messages
// must also remove them, or the second case in the loop would find two and fail the count.
CXmlElements Sent(const SendMetricsResultw& result)
{
    EXPECT_TRUE(result.succeeded) << testing::Utf8(result.errorMessage);
    const std::vector<messaging::SentMessage> sent = messaging::TakeSentMessages();
    EXPECT_EQ(sent.size(), 1u);
    // A failed EXPECT_EQ lets the function run on, so this return keeps sent[0] from being read
    // when nothing was sent.
    if (sent.size() != 1) {
        return {};
    }
    EXPECT_EQ(sent[0].destination, u"QEL/MFG/BACKEND/METRICS/MSG");
    return testing::ReadElements(sent[0].contents);
}

// The short form takes no host or worker, so hostAndWorker is false there and the two elements
// must be absent, not empty. The value 42.125 is exact in binary, so its text involves no
// rounding.
CXmlElements Expected(const char* dateTime, bool hostAndWorker)
{
    CXmlElements elements = {{"DOMAIN", "VMS"},        {"SYSTEM", "sys"},           {"INSTANCE", "inst"},
                             {"METRIC_CONTEXT", "ctx"}, {"METRIC_DATETIME", dateTime}, {"GROUP_CONTACT", "grp"},
                             {"COUNT_VALUE", "42.125"}};
    if (hostAndWorker) {
        elements.push_back({"HOSTNAME", "host"});
        elements.push_back({"WORKER", "wkr"});
    }
    return elements;
}

TEST(StaticSends, EveryFormSendsItsValuesInTheirPlaces)
{
    testing::CMemoryScope memory;
    testing::CFakeClock clock;
    clock.localTime = {2010, 7, 8, 9, 10, 11, 120};
    const char* clockText = "07/08/2010 09:10:11:120";
    // The last field counts hundredths of a second: 99 is expected as 990 in the three-digit
    // milliseconds place.
    const CVXDateTimew value(2005, 12, 31, 23, 59, 59, 99);
    const char* valueText = "12/31/2005 23:59:59:990";
    const M::DomainType d = M::DOMAIN_VMS;

    struct Case {
        const char* name;
        std::function<SendMetricsResultw()> send;
        CXmlElements expected;
    };
    // The lambdas capture locals by reference and run only in the loop below, while those locals
    // still exist. Forms 4 and 5 start with the same argument types, but the fifth is the
    // date-time text in 4 and the group contact in 5; "x" shows that such text is sent unparsed.
    const Case cases[] = {
        {"1 text date-time",
         [&] { return M::SendMetrics(d, u"sys", u"inst", u"ctx", u"grp", u"host", u"wkr", 42.125, u"dt1", false); },
         Expected("dt1", true)},
        {"2 date-time value",
         [&] { return M::SendMetrics(d, u"sys", u"inst", u"ctx", u"grp", u"host", u"wkr", 42.125, value, false); },
         Expected(valueText, true)},
        {"3 no date-time",
         [&] { return M::SendMetrics(d, u"sys", u"inst", u"ctx", u"grp", u"host", u"wkr", 42.125, false); },
         Expected(clockText, true)},
        {"4 date-time first",
         [&] { return M::SendMetrics(d, u"sys", u"inst", u"ctx", u"x", 42.125, u"grp", u"host", u"wkr", false); },
         Expected("x", true)},
        {"5 short", [&] { return M::SendMetrics(d, u"sys", u"inst", u"ctx", u"grp", 42.125, false); },
         Expected(clockText, false)},
        {"6 date-time value first",
         [&] { return M::SendMetrics(d, u"sys", u"inst", u"ctx", value, 42.125, u"grp", u"host", u"wkr", false); },
         Expected(valueText, true)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Sent(c.send()), c.expected);
    }
}

// The last argument picks how an empty group contact is reported: false returns a failed result,
// true throws an exception with the same message.
TEST(StaticSends, ValidationFailureFollowsThePolicy)
{
    testing::CMemoryScope memory;
    const SendMetricsResultw result =
        M::SendMetrics(M::DOMAIN_BACKEND, u"sys", u"inst", u"ctx", u"", 1.0, false);
    EXPECT_FALSE(result.succeeded);
    EXPECT_EQ(result.errorMessage, u"You must specify a group contact");
    try {
        M::SendMetrics(M::DOMAIN_BACKEND, u"sys", u"inst", u"ctx", u"", 1.0, true);
        FAIL() << "no exception";
    } catch (const CVXExceptionw& e) {
        EXPECT_EQ(e.GetMessage(), u"You must specify a group contact");
    }
    // Covers both attempts: neither may leave a message behind.
    EXPECT_TRUE(messaging::TakeSentMessages().empty());
}

} // namespace
} // namespace qel
