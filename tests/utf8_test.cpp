// qel::ToUtf8 and qel::FromUtf8, through the shared library as an
// application calls them.
#include <qel/messaging.h>
#include <qel/utf8.h>
#include <qel/vxmetricsw.h>

#include <gtest/gtest.h>

#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

namespace qel {
namespace {

std::u16string Units(std::initializer_list<char16_t> units) { return std::u16string(units); }

struct CPair {
    std::string utf8;
    std::u16string utf16;
};

// Each length of UTF-8 sequence at both ends of its range, the surrogate gap's
// edges and the pair's first and last code point.
const CPair pairs[] = {
    {"", u""},
    {std::string("\0", 1), std::u16string(1, u'\0')},
    {"A", u"A"},
    {"\x7F", Units({0x7F})},
    {"\xC2\x80", Units({0x80})},
    {"\xDF\xBF", Units({0x7FF})},
    {"\xE0\xA0\x80", Units({0x800})},
    {"\xED\x9F\xBF", Units({0xD7FF})},
    {"\xEE\x80\x80", Units({0xE000})},
    {"\xEF\xBF\xBD", Units({0xFFFD})},
    {"\xEF\xBF\xBF", Units({0xFFFF})},
    {"\xF0\x90\x80\x80", Units({0xD800, 0xDC00})},
    {"\xF0\x9F\x98\x80", Units({0xD83D, 0xDE00})},
    {"\xF4\x8F\xBF\xBF", Units({0xDBFF, 0xDFFF})},
    {"Gr\xC3\xB6\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x98\x80!", u"Gr\u00F6\u00DFe \u20AC \U0001F600!"},
};

TEST(Utf8, EveryLengthConvertsBothWays)
{
    for (const CPair& pair : pairs) {
        SCOPED_TRACE(::testing::PrintToString(pair.utf8));
        EXPECT_EQ(FromUtf8(pair.utf8), pair.utf16);
        EXPECT_EQ(ToUtf8(pair.utf16), pair.utf8);
    }
}

TEST(Utf8, InvalidUtf8ThrowsNamingTheByte)
{
    struct Case {
        std::string text;
        std::string byte; // offset and value of the byte named
    };
    const Case cases[] = {
        {"\x80", "0 (0x80)"},                 // a continuation without a lead
        {"\xBF", "0 (0xBF)"},
        {"a\xC3", "1 (0xC3)"},                // cut short
        {"ab\xE2\x82", "2 (0xE2)"},
        {"\xF0\x9F\x98", "0 (0xF0)"},
        {"ok\xC3(", "2 (0xC3)"},              // a lead without its continuation
        {"\xE2(\xA1", "0 (0xE2)"},
        {"\xC0\x80", "0 (0xC0)"},             // overlong, each length
        {"\xC1\xBF", "0 (0xC1)"},
        {"\xE0\x80\xAF", "0 (0xE0)"},
        {"\xE0\x9F\xBF", "0 (0xE0)"},
        {"\xF0\x8F\xBF\xBF", "0 (0xF0)"},
        {"\xED\xA0\x80", "0 (0xED)"},         // encoded surrogates
        {"\xED\xBF\xBF", "0 (0xED)"},
        {"\xED\xA0\xBD\xED\xB8\x80", "0 (0xED)"},
        {"\xF4\x90\x80\x80", "0 (0xF4)"},     // above U+10FFFF
        {"\xF5\x80\x80\x80", "0 (0xF5)"},
        {"\xF8\x88\x80\x80\x80", "0 (0xF8)"}, // five and six bytes
        {"\xFC\x84\x80\x80\x80\x80", "0 (0xFC)"},
        {"\xFE", "0 (0xFE)"},
        {"\xFF", "0 (0xFF)"},
        {std::string("a\0\xFF", 3), "2 (0xFF)"}, // a zero is a character like any other
        {"\xC3\xA9\xC3\xA9\xE9", "4 (0xE9)"},    // Latin-1 after UTF-8
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.text));
        try {
            FromUtf8(c.text);
            ADD_FAILURE() << "converted";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()),
                      "qel::FromUtf8: not valid UTF-8: byte " + c.byte + " does not begin a valid sequence");
        }
    }
}

TEST(Utf8, LoneSurrogateBecomesTheReplacementCharacter)
{
    const std::string replacement = "\xEF\xBF\xBD";
    const CPair cases[] = {
        {replacement, Units({0xD800})},
        {replacement, Units({0xDBFF})},
        {replacement, Units({0xDC00})},
        {replacement, Units({0xDFFF})},
        {"a" + replacement + "b", Units({u'a', 0xDC00, u'b'})},
        {"a" + replacement, Units({u'a', 0xD83D})},                          // a high one at the end
        {replacement + replacement, Units({0xDE00, 0xD83D})},                 // a pair the wrong way round
        {replacement + "\xF0\x9F\x98\x80", Units({0xD83D, 0xD83D, 0xDE00})}, // a high one before a pair
        {"\xF0\x9F\x98\x80" + replacement, Units({0xD83D, 0xDE00, 0xDE00})},
    };
    for (const CPair& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.utf8));
        const std::string utf8 = ToUtf8(c.utf16);
        EXPECT_EQ(utf8, c.utf8);
        EXPECT_NO_THROW(FromUtf8(utf8)); // always valid UTF-8
    }
}

TEST(Utf8, AnApplicationPrintsTheErrorAndPassesUtf8TextsIn)
{
    messaging::UseTransport("memory:");
    messaging::TakeSentMessages();
    CVXMetricsw metric(CVXMetricsw::DOMAIN_DATABASE, FromUtf8("Bestellungen \xE2\x82\xAC"), u"db1", u"rows",
                       u"", 1.0, false);
    const SendMetricsResultw refused = metric.SendMetricsValue();
    EXPECT_FALSE(refused.succeeded);
    EXPECT_EQ(ToUtf8(refused.errorMessage), "You must specify a group contact");

    metric.SetGroupContact(FromUtf8("\xC3\xA9quipe"));
    ASSERT_TRUE(metric.SendMetricsValue().succeeded);
    const std::vector<messaging::SentMessage> sent = messaging::TakeSentMessages();
    ASSERT_EQ(sent.size(), 1u);
    const std::string document = ToUtf8(sent[0].contents);
    EXPECT_NE(document.find("<SYSTEM>Bestellungen \xE2\x82\xAC</SYSTEM>"), std::string::npos) << document;
    EXPECT_NE(document.find("<GROUP_CONTACT>\xC3\xA9quipe</GROUP_CONTACT>"), std::string::npos) << document;
}

} // namespace
} // namespace qel
