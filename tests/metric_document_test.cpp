/*
 * Checks how a record becomes the XML text of a metric document. Tests build a CVXMetricswImpl,
 * pass its fields and a separate count to RenderMetricDocument, and compare either the raw text or
 * the elements that ReadBothWays gets from it; CountText is also checked directly. Raw text is
 * used where a parser would hide the difference, such as escapes. Element positions matter
 * throughout: seven fixed elements come first, DOMAIN at 0 to COUNT_VALUE at 6, then the optional
 * host name and worker, then the data pairs in key order.
 */
#include "metricdocument.h"
#include "support/fake_clock.h"
#include "support/xml_reader.h"
#include "vxmetricswimpl.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>

namespace qel {
namespace {

using testing::CXmlElements;
using testing::ReadBothWays;
using testing::Utf8;

// The envelope is spelled out here instead of taken from the renderer, so a change in what the
// renderer writes around the elements fails the byte comparison.
const std::u16string opening =
    u"<opv:Operations xmlns:opv=\"http://statvault.qel/OPV\" "
    u"xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
    u"xsi:schemaLocation=\"http://statvault.qel/OPV OPVMultipleTransactionGroups.xsd\">"
    u"<opv:Transactions><opv:Transaction><opv:Statement><METRIC_COLLECTION>";
const std::u16string closing =
    u"</METRIC_COLLECTION></opv:Statement></opv:Transaction></opv:Transactions></opv:Operations>";

// The empty host name and worker leave out their elements, which gives the seven-element document
// the tests count on, and the fixed date-time keeps the clock out of it.
CVXMetricswImpl ExampleRecord()
{
    return CVXMetricswImpl(CVXMetricsw::DOMAIN_DATABASE, u"orders", u"db1", u"rows", u"01/02/2006 03:04:05:060", 12.5,
                           u"dba", u"", u"");
}

TEST(MetricDocument, ExampleRecordRendersByteForByte)
{
    const std::u16string document = RenderMetricDocument(ExampleRecord().GetFields(), 12.5);
    EXPECT_EQ(Utf8(document), Utf8(opening +
                                   u"<DOMAIN>DATABASE</DOMAIN><SYSTEM>orders</SYSTEM><INSTANCE>db1</INSTANCE>"
                                   u"<METRIC_CONTEXT>rows</METRIC_CONTEXT>"
                                   u"<METRIC_DATETIME>01/02/2006 03:04:05:060</METRIC_DATETIME>"
                                   u"<GROUP_CONTACT>dba</GROUP_CONTACT><COUNT_VALUE>12.500</COUNT_VALUE>" +
                                   closing));
    EXPECT_EQ(ReadBothWays(document), (CXmlElements{{"DOMAIN", "DATABASE"},
                                                          {"SYSTEM", "orders"},
                                                          {"INSTANCE", "db1"},
                                                          {"METRIC_CONTEXT", "rows"},
                                                          {"METRIC_DATETIME", "01/02/2006 03:04:05:060"},
                                                          {"GROUP_CONTACT", "dba"},
                                                          {"COUNT_VALUE", "12.500"}}));
}

TEST(MetricDocument, CountIsTheGivenCountWithThreeDecimals)
{
    // The count is rounded, not cut: 999999999.9996 carries over into 1000000000.000, and 0.0005,
    // whose nearest double lies slightly above it, becomes 0.001. A tiny 1e-9 becomes 0.000, and
    // -1e13 is written out in digits rather than with an exponent.
    const std::pair<double, const char*> cases[] = {
        {0.0, "0.000"},       {-3.25, "-3.250"}, {999999999.9996, "1000000000.000"}, {999999999.999, "999999999.999"},
        {0.0005, "0.001"},    {1e-9, "0.000"},   {-1e13, "-10000000000000.000"},
        {123456.7894, "123456.789"},
    };
    for (const auto& [count, text] : cases) {
        EXPECT_EQ(Utf8(CountText(count)), text) << count;
    }
    // The record's own count value is not what is written: the given count is.
    const CXmlElements elements = ReadBothWays(RenderMetricDocument(ExampleRecord().GetFields(), 7.0));
    ASSERT_EQ(elements.size(), 7u);
    EXPECT_EQ(elements[6], (std::pair<std::string, std::string>{"COUNT_VALUE", "7.000"}));
}

TEST(MetricDocument, CountTextIgnoresTheProcessLocale)
{
    // The name is copied into a string because a later setlocale may overwrite the buffer the
    // returned pointer refers to.
    const std::string previous = std::setlocale(LC_NUMERIC, nullptr);
    const char* commaLocale = nullptr;
    // The same locale has different names on different systems. Asking for one that is not
    // installed returns null and leaves the locale as it was, so the skip below has nothing to
    // restore.
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"}) {
        if (std::setlocale(LC_NUMERIC, name) != nullptr) {
            commaLocale = name;
            break;
        }
    }
    if (commaLocale == nullptr) {
        GTEST_SKIP() << "no comma-decimal locale installed";
    }
    char printed[32];
    std::snprintf(printed, sizeof printed, "%.3f", 12.5);
    const std::u16string text = CountText(12.5);
    // Put back before an ASSERT can leave the function, or a failure would leave the decimal comma
    // set for the tests that follow. The text printed under that locale proves that a comma was in
    // force when CountText ran.
    std::setlocale(LC_NUMERIC, previous.c_str());
    ASSERT_STREQ(printed, "12,500") << "locale " << commaLocale << " does not use a decimal comma";
    EXPECT_EQ(Utf8(text), "12.500");
}

TEST(MetricDocument, OptionalElementsAndPairsFollowInOrder)
{
    CVXMetricswImpl record = ExampleRecord();
    // The pairs come out by character code, capitals before small letters: b, ATTR_2, Zeta becomes
    // ATTR_2, Zeta, b. An order that ignored case would put b before Zeta.
    record.AddDataPair(u"b", u"3");
    record.AddDataPair(u"ATTR_2", u"1");
    record.AddDataPair(u"Zeta", u"2");
    const CXmlElements pairs = {{"ATTR_2", "1"}, {"Zeta", "2"}, {"b", "3"}};

    struct Case {
        const char16_t* hostName;
        const char16_t* worker;
        CXmlElements optional;
    };
    const Case cases[] = {
        {u"", u"", {}},
        {u"h1", u"", {{"HOSTNAME", "h1"}}},
        {u"", u"w1", {{"WORKER", "w1"}}},
        {u"h1", u"w1", {{"HOSTNAME", "h1"}, {"WORKER", "w1"}}},
    };
    // One record serves all the cases, so an element written in one round has to go when its field
    // is set back to empty: the third case clears the host name h1 of the second.
    for (const Case& c : cases) {
        record.SetHostName(c.hostName);
        record.SetWorker(c.worker);
        const CXmlElements elements = ReadBothWays(RenderMetricDocument(record.GetFields(), 1.0));
        ASSERT_GE(elements.size(), 7u);
        CXmlElements tail(elements.begin() + 7, elements.end());
        CXmlElements expected = c.optional;
        expected.insert(expected.end(), pairs.begin(), pairs.end());
        EXPECT_EQ(tail, expected);
    }
}

TEST(MetricDocument, EmptyPairValueIsAnEmptyElement)
{
    CVXMetricswImpl record = ExampleRecord();
    record.AddDataPair(u"EMPTY", u"");
    const std::u16string document = RenderMetricDocument(record.GetFields(), 1.0);
    // A parser sees no difference between an empty-element tag and a start tag followed by an end
    // tag, so the written form is looked up in the raw text.
    EXPECT_NE(document.find(u"<EMPTY></EMPTY>"), std::u16string::npos);
    EXPECT_EQ(ReadBothWays(document).back(), (std::pair<std::string, std::string>{"EMPTY", ""}));
}

TEST(MetricDocument, TextsReadBackExactlyWhateverTheyHold)
{
    // A parser turns a raw carriage return, alone or before a line feed, into a line feed, so the
    // fourth text reads back exactly only if its carriage returns are escaped.
    const std::u16string texts[] = {
        u"a<b&c",
        u"x > y && y < z",
        u"]]> <![CDATA[ &amp; &#13; </SYSTEM>",
        u"line one\nline two\r\nthree\rfour\tfive",
        u"\"quoted\" 'single'",
        u"Gr\u00F6\u00DFe \u20AC \U0001F600 \u4E2D\u6587 \u007F\u0085",
        u"  leading and trailing spaces  ",
    };
    for (const std::u16string& text : texts) {
        CVXMetricswImpl record(CVXMetricsw::DOMAIN_NT, text, text, text, text, 0.0, text, text, text);
        record.AddDataPair(u"PAIR", text);
        record.AssertValid();
        const CXmlElements elements = ReadBothWays(RenderMetricDocument(record.GetFields(), 0.0));
        // Ten is the seven fixed elements, host name, worker and one pair. The loop starts at 1
        // because DOMAIN holds the catalogue's name instead of the text, and it skips the count.
        ASSERT_EQ(elements.size(), 10u) << Utf8(text);
        for (std::size_t i = 1; i < elements.size(); ++i) {
            if (elements[i].first != "COUNT_VALUE") {
                EXPECT_EQ(elements[i].second, Utf8(text)) << elements[i].first;
            }
        }
    }
}

TEST(MetricDocument, MarkupAndLineBreaksAreEscaped)
{
    CVXMetricswImpl record = ExampleRecord();
    record.SetContext(u"a<b&c>d\re\tf\ng");
    const std::u16string document = RenderMetricDocument(record.GetFields(), 1.0);
    // A tab stays raw in element text, while both line-break characters are written as numeric
    // references.
    EXPECT_NE(document.find(u"<METRIC_CONTEXT>a&lt;b&amp;c&gt;d&#13;e\tf&#10;g</METRIC_CONTEXT>"),
              std::u16string::npos);
}

TEST(MetricDocument, LineBreaksKeepTheDocumentOnOneLineAndReadBack)
{
    // Every text made only of line breaks: the most a text grows when escaped.
    const std::u16string breaks[] = {std::u16string(300, u'\n'), u"\r\n\r\n\n\r", u"\n"};
    for (const std::u16string& text : breaks) {
        CVXMetricswImpl record(CVXMetricsw::DOMAIN_NT, text, text, text, text, 0.0, text, text, text);
        record.AddDataPair(u"PAIR", text.substr(0, 255));
        record.AddDataPair(u"ATTR_1", text.substr(0, 50));
        record.AssertValid();
        const std::u16string document = RenderMetricDocument(record.GetFields(), 0.0);
        EXPECT_EQ(document.find_first_of(u"\r\n"), std::u16string::npos);
        const CXmlElements elements = ReadBothWays(document);
        ASSERT_EQ(elements.size(), 11u);
        EXPECT_EQ(elements[9], (std::pair<std::string, std::string>{"ATTR_1", Utf8(text.substr(0, 50))}));
        EXPECT_EQ(elements[10], (std::pair<std::string, std::string>{"PAIR", Utf8(text.substr(0, 255))}));
        for (const std::size_t i : {1, 2, 3, 4, 5, 7, 8}) {
            EXPECT_EQ(elements[i].second, Utf8(text)) << elements[i].first;
        }
    }
}

TEST(MetricDocument, EmptyDateTimeIsReadFromTheClockEachTime)
{
    testing::CFakeClock clock;
    CVXMetricswImpl record = ExampleRecord();
    record.SetDateTime(u"");

    clock.localTime = {2006, 3, 10, 14, 5, 9, 250};
    const CXmlElements first = ReadBothWays(RenderMetricDocument(record.GetFields(), 1.0));
    clock.localTime = {2006, 3, 10, 14, 5, 10, 250};
    const CXmlElements second = ReadBothWays(RenderMetricDocument(record.GetFields(), 1.0));
    ASSERT_EQ(first.size(), 7u);
    ASSERT_EQ(second.size(), 7u);
    EXPECT_EQ(first[4].second, "03/10/2006 14:05:09:250");
    EXPECT_EQ(second[4].second, "03/10/2006 14:05:10:250");
    // The rendering must not store the time it read: a date-time kept in the record would freeze
    // later documents at the time of the first.
    EXPECT_EQ(record.GetDateTime(), u"");
}

TEST(MetricDocument, LongTextsAreWrittenWhole)
{
    CVXMetricswImpl record(CVXMetricsw::DOMAIN_SAP, std::u16string(300, u's'), u"i", u"c", u"d", 1.0, u"g", u"",
                           u"");
    record.AddDataPair(u"BIG", std::u16string(255, u'<'));
    const CXmlElements elements = ReadBothWays(RenderMetricDocument(record.GetFields(), 1.0));
    ASSERT_EQ(elements.size(), 8u);
    EXPECT_EQ(elements[1].second, std::string(300, 's'));
    EXPECT_EQ(elements[7].second, std::string(255, '<'));
}

} // namespace
} // namespace qel

namespace qel {
namespace {

TEST(MetricDocument, LargeDocumentsAndTheOnesAfterThemAreWhole)
{
    CVXMetricswImpl large = ExampleRecord();
    for (int i = 0; i < 300; ++i) {
        const std::string key = "K" + std::to_string(i);
        // Each value grows from 255 to 1275 characters when its ampersands are escaped, so the 300
        // values alone take 382500.
        large.AddDataPair(std::u16string(key.begin(), key.end()), std::u16string(255, u'&'));
    }
    const testing::CXmlElements elements = ReadBothWays(RenderMetricDocument(large.GetFields(), 1.0));
    ASSERT_EQ(elements.size(), 307u);
    // Keys sort as text, so the last pair is K99, not K299; the check holds either way because the
    // values are equal.
    EXPECT_EQ(elements.back().second, std::string(255, '&'));
    // A small document rendered next is not disturbed by what came before.
    EXPECT_EQ(ReadBothWays(RenderMetricDocument(ExampleRecord().GetFields(), 2.0)).size(), 7u);
}

} // namespace
} // namespace qel
