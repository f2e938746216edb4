// The public sends over the memory transport and a failing one.
#include "support/capturing_transport.h"
#include "support/fake_clock.h"
#include "support/document_elements.h"

#include <qel/messaging.h>
#include <qel/vxmetricsw.h>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <limits>
#include <stdexcept>

namespace qel {
namespace {

using M = CVXMetricsw;
using testing::CXmlElements;
using testing::Utf8;

// Every field the checks demand is filled in, so a test can spoil one of them and know which check
// it hits. Host name, worker and data pairs stay unset; without them the document has seven
// elements.
M CompleteMetric(bool useExceptions = false)
{
    return M(M::DOMAIN_DATABASE, u"orders", u"db1", u"rows", u"dba", 12.5, useExceptions);
}

// The one message handed over since the last call, read back as XML.
CXmlElements TakeOnlyMessage()
{
    const std::vector<messaging::SentMessage> sent = messaging::TakeSentMessages();
    EXPECT_EQ(sent.size(), 1u);
    // The expectation above records a wrong count but does not end the function, and an ASSERT
    // cannot stand in a function that returns a value. This return keeps sent[0] from being read
    // out of an empty vector.
    if (sent.size() != 1) {
        return {};
    }
    EXPECT_EQ(sent[0].destination, u"QEL/MFG/BACKEND/METRICS/MSG");
    EXPECT_EQ(sent[0].replyAddress, u"");
    return testing::ReadElements(sent[0].contents);
}

// Gives the text of the first element with that name. The marker for a missing element differs
// from the empty text of one that is there but has no contents.
std::string ElementText(const CXmlElements& elements, const std::string& name)
{
    for (const auto& [element, text] : elements) {
        if (element == name) {
            return text;
        }
    }
    return "(absent)";
}

void ExpectResult(const SendMetricsResultw& result, bool succeeded, const std::u16string& text)
{
    EXPECT_EQ(result.succeeded, succeeded);
    EXPECT_EQ(Utf8(result.errorMessage), Utf8(text));
}

TEST(SendOutcomes, SuccessfulSendHandsOverExactlyOneDocument)
{
    testing::CMemoryScope memory;
    // CompleteMetric leaves the rethrowing policy off, so a refused send shows up as a failed
    // result with its message and not as an exception.
    M metric = CompleteMetric();
    metric.SetDateTime(u"01/02/2006 03:04:05:060");
    metric.SetWorker(u"w7");
    metric.AddDataPair(u"Zeta", u"z");
    metric.AddDataPair(u"ATTR_2", u"a");
    ExpectResult(metric.SendMetricsValue(), true, u"");
    // The pairs follow the metric's own elements in the order of their keys, not of their
    // insertion: Zeta went in first and ATTR_2 comes out first. No HOSTNAME is written because no
    // host name was set, and 12.5 is written with three decimals.
    EXPECT_EQ(TakeOnlyMessage(), (CXmlElements{{"DOMAIN", "DATABASE"},
                                               {"SYSTEM", "orders"},
                                               {"INSTANCE", "db1"},
                                               {"METRIC_CONTEXT", "rows"},
                                               {"METRIC_DATETIME", "01/02/2006 03:04:05:060"},
                                               {"GROUP_CONTACT", "dba"},
                                               {"COUNT_VALUE", "12.500"},
                                               {"WORKER", "w7"},
                                               {"ATTR_2", "a"},
                                               {"Zeta", "z"}}));
}

TEST(SendOutcomes, DataPairOperationsShowInTheDocument)
{
    testing::CMemoryScope memory;
    M metric = CompleteMetric();
    metric.AddDataPair(u"B", u"1");
    metric.AddDataPair(u"A", u"2");
    // A second pair under the same key replaces the value: B goes from 1 to 3 and stays one
    // element.
    metric.AddDataPair(u"B", u"3");
    metric.AddDataPair(u"C", u"4");
    metric.RemoveDataPair(u"C");
    ASSERT_TRUE(metric.SendMetricsValue().succeeded);
    CXmlElements elements = TakeOnlyMessage();
    // The metric's own seven elements come first, so the range from index 7 holds only the pairs.
    // C was removed before the send and must not show.
    EXPECT_EQ(CXmlElements(elements.begin() + 7, elements.end()), (CXmlElements{{"A", "2"}, {"B", "3"}}));

    // The target starts with the rethrowing policy on, so the last check of this test can tell
    // that the assignment turned it off.
    M assigned(true);
    assigned = metric; // copies the pairs and the absorbing policy
    // Emptying the source after the assignment shows that the two objects do not share their
    // pairs: the source sends 7 elements, the copy still 7 + 2 = 9.
    metric.RemoveAllDataPairs();
    ASSERT_TRUE(metric.SendMetricsValue().succeeded);
    EXPECT_EQ(TakeOnlyMessage().size(), 7u);
    ASSERT_TRUE(assigned.SendMetricsValue().succeeded);
    EXPECT_EQ(TakeOnlyMessage().size(), 9u);
    EXPECT_FALSE(assigned.IsUsingExceptions());
}

TEST(SendOutcomes, ValidationFailureSendsNothing)
{
    testing::CMemoryScope memory;
    // Only the group contact is empty, so the message can come from that check alone.
    M metric(M::DOMAIN_DATABASE, u"orders", u"db1", u"rows", u"", 1.0, false);
    ExpectResult(metric.SendMetricsValue(), false, u"You must specify a group contact");
    // The same object is sent again under the other policy. The text must stay the same; the
    // exception adds the source, which the result does not carry.
    metric.SetUseExceptions(true);
    try {
        metric.SendMetricsValue();
        FAIL() << "no exception";
    } catch (const CVXExceptionw& e) {
        EXPECT_EQ(e.GetSource(), u"CVXMetricswImpl::AssertValid");
        EXPECT_EQ(e.GetMessage(), u"You must specify a group contact");
    }
    // Covers both attempts above: the check runs before anything is handed to the transport,
    // whatever the policy.
    EXPECT_TRUE(messaging::TakeSentMessages().empty());
}

TEST(SendOutcomes, PairUnderAnElementOfTheMetricSendsNothing)
{
    testing::CMemoryScope memory;
    M metric = CompleteMetric();
    // The metric writes COUNT_VALUE itself, so this pair would put a second element of that name
    // into the document. The key is accepted here and refused only by the send.
    metric.AddDataPair(u"COUNT_VALUE", u"7");
    const std::u16string message = u"Data pair key \"COUNT_VALUE\" is already an element of the metric";
    ExpectResult(metric.SendMetricsValue(), false, message);
    metric.SetUseExceptions(true);
    try {
        metric.SendMetricsValue();
        FAIL() << "no exception";
    } catch (const CVXExceptionw& e) {
        EXPECT_EQ(e.GetSource(), u"CVXMetricswImpl::AssertValid");
        EXPECT_EQ(e.GetCode(), 0u);
        EXPECT_EQ(e.GetMessage(), message);
    }
    EXPECT_TRUE(messaging::TakeSentMessages().empty());
}

// Under the absorbing policy a failed check is found without an exception:
// its result must still be the message of the exception the rethrowing policy
// lets through, for every check, in the order they are made.
TEST(SendOutcomes, AbsorbedFailureGivesTheMessageOfTheExceptionItReplaces)
{
    testing::CMemoryScope memory;
    // Each case starts from a complete metric, `change` breaks it, and `sendsTime` picks
    // SendMetricsTime in place of SendMetricsValue. `what` only labels a failure.
    struct CCase {
        const char* what;
        std::function<void(M&)> change;
        bool sendsTime;
    };
    const CCase cases[] = {
        {"no domain", [](M& m) { m.SetDomain(M::DOMAIN_NONE); }, false},
        {"a domain outside", [](M& m) { m.SetDomain(static_cast<M::DomainType>(99)); }, false},
        {"no system", [](M& m) { m.SetSystem(u""); }, false},
        {"no instance", [](M& m) { m.SetInstance(u""); }, false},
        {"no context", [](M& m) { m.SetContext(u""); }, false},
        {"no group contact", [](M& m) { m.SetGroupContact(u""); }, false},
        {"a key that is no name", [](M& m) { m.AddDataPair(u"a b", u"v"); }, false},
        // The exception's message ends at the key's zero unit.
        {"a key with a zero unit", [](M& m) { m.AddDataPair(std::u16string(u"a\0b", 3), u"v"); }, false},
        {"a key of the metric", [](M& m) { m.AddDataPair(u"WORKER", u"v"); }, false},
        {"a text XML cannot carry", [](M& m) { m.SetHostName(u"h\x01"); }, false},
        {"a value XML cannot carry", [](M& m) { m.AddDataPair(u"k", u"\xFFFF"); }, false},
        {"two failures: the first is told",
         [](M& m) {
             // The worker's text and the key are both bad. The test does not say which is found
             // first, only that both policies tell the same one.
             m.SetWorker(u"\x02");
             m.AddDataPair(u"1a", u"v");
         },
         false},
        {"a count that cannot be stored", [](M& m) { m.SetCountValue(std::nan("")); }, false},
        {"a time before Mark()", [](M& m) { m.SetSystem(u""); }, true},
    };
    for (const CCase& c : cases) {
        // The first send throws and gives the message to expect. The same object is then switched
        // to the absorbing policy and sent again, so both outcomes come from the same contents.
        M metric = CompleteMetric(true);
        c.change(metric);
        std::u16string thrown;
        std::u16string source;
        try {
            c.sendsTime ? metric.SendMetricsTime() : metric.SendMetricsValue();
            ADD_FAILURE() << c.what << ": no exception";
        } catch (const CVXExceptionw& e) {
            thrown = e.GetMessage();
            source = e.GetSource();
        }
        metric.SetUseExceptions(false);
        const SendMetricsResultw result = c.sendsTime ? metric.SendMetricsTime() : metric.SendMetricsValue();
        EXPECT_FALSE(result.succeeded) << c.what;
        EXPECT_EQ(Utf8(result.errorMessage), Utf8(thrown)) << c.what << " (thrown from " << Utf8(source) << ")";
        // Two empty texts would pass the comparison above, for instance if nothing had been
        // thrown, so an empty message is ruled out here.
        EXPECT_FALSE(thrown.empty()) << c.what;
    }
    EXPECT_TRUE(messaging::TakeSentMessages().empty());

    // The key's message as thrown: cut at the zero unit.
    M zeroKey = CompleteMetric(true);
    // The length 3 is needed to keep the zero unit and the b behind it; built from the literal
    // alone, the string would end after the a.
    zeroKey.AddDataPair(std::u16string(u"a\0b", 3), u"v");
    try {
        zeroKey.SendMetricsValue();
        ADD_FAILURE() << "no exception";
    } catch (const CVXExceptionw& e) {
        EXPECT_EQ(e.GetMessage(), u"Data pair key \"a");
    }
    // The domain conversions absorb without an exception too.
    M absorbing(false);
    // A name that is no domain gives DOMAIN_NONE, a value that is no domain gives an empty name,
    // and the elapsed time without a Mark() is 0.0. The two VMS lines show that good input still
    // converts in both directions.
    EXPECT_EQ(absorbing.GetDomainFromName(std::u16string(2048, u'\u00E9')), M::DOMAIN_NONE);
    EXPECT_EQ(absorbing.GetDomainFromName(u"VMS"), M::DOMAIN_VMS);
    EXPECT_EQ(absorbing.GetDomainName(static_cast<M::DomainType>(24)), u"");
    EXPECT_EQ(absorbing.GetDomainName(M::DOMAIN_VMS), u"VMS");
    EXPECT_EQ(absorbing.GetElapsedTime(), 0.0);
}

TEST(SendOutcomes, SendMetricsTimeNeedsAMarkFirst)
{
    testing::CMemoryScope memory;
    const std::u16string markMessage = u"You must call the Mark() function before calling SendMetricsTime()";
    // The metric is complete apart from the missing Mark(), so nothing else can cause the refusal.
    ExpectResult(CompleteMetric().SendMetricsTime(), false, markMessage);
    // Unmarked and incomplete: the mark is checked first.
    ExpectResult(M(false).SendMetricsTime(), false, markMessage);
    EXPECT_THROW(M(true).SendMetricsTime(), CVXExceptionw);
    EXPECT_TRUE(messaging::TakeSentMessages().empty());
}

TEST(SendOutcomes, SendMetricsTimeSendsTheElapsedTimeAndKeepsTheCount)
{
    testing::CMemoryScope memory;
    testing::CFakeClock clock;
    M metric = CompleteMetric();
    metric.SetTimeUnit(M::TIME_UNIT_MILLISECONDS);
    clock.counter = 0;
    metric.Mark();
    // The count is written in milliseconds and the fake counter behaves as nanoseconds: 1234500000
    // / 1000000 = 1234.5, written as 1234.500.
    clock.counter = 1234500000;
    ExpectResult(metric.SendMetricsTime(), true, u"");
    EXPECT_EQ(ElementText(TakeOnlyMessage(), "COUNT_VALUE"), "1234.500");
    // The elapsed time takes the place of the count in the document only; the 12.5 stored in the
    // metric is untouched and would go out with the next SendMetricsValue.
    EXPECT_EQ(metric.GetCountValue(), 12.5);
}

TEST(SendOutcomes, CountIsJudgedAsItWillBeWritten)
{
    testing::CMemoryScope memory;
    const std::u16string tooLarge = u"CountValue is too large to be stored in Statvault. The largest possible value is "
                                    u"\"999,999,999.999\".";
    const std::u16string tooSmall = u"CountValue is too small to be stored in Statvault. The smallest possible value "
                                    u"is \"-99,999,999,999,999.999\".";
    const std::u16string notFinite = u"CountValue must be a finite number";
    // Each case fills either `refusal` or `written` and leaves the other null; `written` is read
    // only when `refusal` is null.
    struct Case {
        double count;
        const char16_t* refusal; // null: sent
        const char* written;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // The limits apply after rounding to three decimals. 999999999.9995 would round past the
    // largest value and is refused, while the next double below it is written as 999999999.999.
    // Near 1e14 doubles lie 0.015625 apart, so the neighbour of -1e14 is -99999999999999.984375
    // and goes out ending in .984.
    const Case cases[] = {
        {999999999.999, nullptr, "999999999.999"},
        {std::nextafter(999999999.9995, 0.0), nullptr, "999999999.999"},
        {999999999.9995, tooLarge.c_str(), nullptr},
        {1e9, tooLarge.c_str(), nullptr},
        {1e300, tooLarge.c_str(), nullptr},
        {-3.25, nullptr, "-3.250"},
        {std::nextafter(-1e14, 0.0), nullptr, "-99999999999999.984"},
        {-1e14, tooSmall.c_str(), nullptr},
        {-1e300, tooSmall.c_str(), nullptr},
        {std::nan(""), notFinite.c_str(), nullptr},
        {inf, notFinite.c_str(), nullptr},
        {-inf, notFinite.c_str(), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        M metric = CompleteMetric();
        metric.SetCountValue(c.count);
        if (c.refusal == nullptr) {
            ExpectResult(metric.SendMetricsValue(), true, u"");
            // Taking the message also clears the record, so the next case again finds exactly one.
            EXPECT_EQ(ElementText(TakeOnlyMessage(), "COUNT_VALUE"), c.written);
        } else {
            ExpectResult(metric.SendMetricsValue(), false, c.refusal);
            metric.SetUseExceptions(true);
            try {
                metric.SendMetricsValue();
                ADD_FAILURE() << "no exception";
            } catch (const CVXExceptionw& e) {
                // The count is judged in a different method from the fields and keys, whose
                // failures name AssertValid as their source.
                EXPECT_EQ(e.GetSource(), u"CVXMetricswImpl::SendMetricsHelper");
                EXPECT_EQ(e.GetCode(), 0u);
            }
            EXPECT_TRUE(messaging::TakeSentMessages().empty());
        }
    }
}

TEST(SendOutcomes, TransportFailuresBecomeResultTexts)
{
    using Mode = testing::CThrowingTransport::Mode;
    struct Case {
        Mode mode;
        std::string what;
        std::u16string text;
    };
    // The transport's text is read as UTF-8, so the bytes C3 A9 become one unit. A text of 1000
    // characters is cut to 255. FF cannot occur in UTF-8, so the general message replaces the
    // whole text, as it does for the foreign exception.
    const Case cases[] = {
        {Mode::standard, "spool full", u"spool full"},
        {Mode::standard, "caf\xC3\xA9 \xE2\x82\xAC", u"caf\u00E9 \u20AC"},
        {Mode::standard, std::string(1000, 'w'), std::u16string(255, u'w')},
        {Mode::standard, "not \xFF utf-8", u"Caught unhandled exception"},
        {Mode::foreign, "", u"Caught unhandled exception"},
    };
    for (const Case& c : cases) {
        // Only the first 20 bytes label the case, which keeps the text of 1000 characters out of
        // the trace.
        SCOPED_TRACE(c.what.substr(0, 20));
        // The test keeps its own shared pointer to the transport, so it can read the number of
        // attempts after the sends.
        const auto transport = std::make_shared<testing::CThrowingTransport>(c.mode, c.what);
        testing::CTransportScope scope(transport);
        ExpectResult(CompleteMetric().SendMetricsValue(), false, c.text);
        testing::CFakeClock clock;
        M marked = CompleteMetric();
        marked.Mark();
        ExpectResult(marked.SendMetricsTime(), false, c.text);
        // The one-shot send's temporary object absorbs the failure itself.
        ExpectResult(M::SendMetrics(M::DOMAIN_NT, u"s", u"i", u"c", u"g", 1.0, false), false, c.text);
        // Three sends and three attempts: a failed hand-over is not tried again.
        EXPECT_EQ(transport->attempts, 3);
    }
}

TEST(SendOutcomes, RethrowingPolicyLetsTheSameFailureThrough)
{
    using Mode = testing::CThrowingTransport::Mode;
    {
        // Under this policy the transport's exception arrives with its own type and text, not
        // turned into a CVXExceptionw.
        testing::CTransportScope scope(std::make_shared<testing::CThrowingTransport>(Mode::standard, "spool full"));
        try {
            CompleteMetric(true).SendMetricsValue();
            FAIL() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "spool full");
        }
        EXPECT_THROW(M::SendMetrics(M::DOMAIN_NT, u"s", u"i", u"c", u"g", 1.0, true), std::runtime_error);
    }
    {
        testing::CTransportScope scope(std::make_shared<testing::CThrowingTransport>(Mode::foreign, ""));
        try {
            CompleteMetric(true).SendMetricsValue();
            FAIL() << "no exception";
        } catch (const testing::CForeignFailure& e) {
            // The member is read to show that the thrown object itself comes through, with its
            // contents and not just its type.
            EXPECT_EQ(e.code, 7);
        }
        EXPECT_THROW(M::SendMetrics(M::DOMAIN_NT, u"s", u"i", u"c", u"g", 1.0, true), testing::CForeignFailure);
    }
}

TEST(SendOutcomes, PolicyIsReadWhenTheFailureArrives)
{
    testing::CMemoryScope memory;
    // Built with the rethrowing policy and switched before the send. A result in place of an
    // exception shows that the policy given at construction does not stick. No field is set, and
    // the domain is what gets reported.
    M metric(true);
    metric.SetUseExceptions(false);
    ExpectResult(metric.SendMetricsValue(), false, u"You must specify a valid domain");
}

TEST(SendOutcomes, EachCopySendsThroughItsOwnClient)
{
    testing::CMemoryScope memory;
    const M original = CompleteMetric();
    const M copy(original);
    ASSERT_TRUE(original.SendMetricsValue().succeeded);
    ASSERT_TRUE(copy.SendMetricsValue().succeeded);
    // One message from each object. TakeOnlyMessage would not do here, as it expects exactly one.
    EXPECT_EQ(messaging::TakeSentMessages().size(), 2u);
}

} // namespace
} // namespace qel
