#include "textconversion.h"
#include "widestring.h"

#include <qel/vxexceptionw.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <string>

namespace qel {
namespace {

struct Converted {
    std::uint32_t result;
    std::uint32_t errorNumber;
    std::u16string text;
};

Converted Convert(const std::string& narrow, std::size_t bound = 511)
{
    // 256 units for the converter, then guard units that must stay untouched.
    char16_t buffer[256 + 8];
    std::fill(std::begin(buffer), std::end(buffer), u'#');
    std::uint32_t errorNumber = 0;
    const std::uint32_t result = VXMBSToWCS(narrow.data(), narrow.size(), buffer, bound, &errorNumber);
    for (std::size_t i = 256; i < std::size(buffer); ++i) {
        EXPECT_EQ(buffer[i], u'#') << "wrote past the buffer at " << i;
    }
    return {result, errorNumber, result != 0 ? std::u16string(buffer) : std::u16string()};
}

TEST(TextConversion, Utf8BecomesUtf16)
{
    const std::pair<std::string, std::u16string> cases[] = {
        {"", u""},
        {"std::bad_alloc", u"std::bad_alloc"},
        {"Gr\xC3\xB6\xC3\x9F" "e \xE2\x82\xAC", u"Gr\u00F6\u00DFe \u20AC"},
        {"\xF0\x9F\x98\x80", u"\U0001F600"},
        {"\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
        {"\xEF\xBF\xBD", u"\uFFFD"},
    };
    for (const auto& [narrow, wide] : cases) {
        const Converted converted = Convert(narrow);
        EXPECT_NE(converted.result, 0u) << narrow;
        EXPECT_EQ(converted.text, wide) << narrow;
    }
}

TEST(TextConversion, InvalidUtf8IsRefusedWithEilseq)
{
    const std::string cases[] = {
        "\x80",              // continuation without a lead
        "a\xC3",             // truncated
        "\xE2\x82",          // truncated
        "\xC0\x80",          // overlong
        "\xE0\x80\xAF",      // overlong
        "\xED\xA0\x80",      // an encoded surrogate
        "\xF4\x90\x80\x80",  // above U+10FFFF
        "\xFF",              // never valid
        "ok\xC3(",           // bad continuation
    };
    for (const std::string& narrow : cases) {
        const Converted converted = Convert(narrow);
        EXPECT_EQ(converted.result, 0u);
        EXPECT_EQ(converted.errorNumber, static_cast<std::uint32_t>(EILSEQ));
    }
}

TEST(TextConversion, OutputStaysInsideTheBufferAndIsCutAtACharacter)
{
    const Converted ascii = Convert(std::string(1000, 'a'));
    EXPECT_NE(ascii.result, 0u);
    EXPECT_EQ(ascii.text, std::u16string(255, u'a'));

    // A pair that would need units 255 and 256 is left out whole.
    const Converted pair = Convert(std::string(254, 'a') + "\xF0\x9F\x98\x80");
    EXPECT_EQ(pair.text, std::u16string(254, u'a'));
    const Converted fits = Convert(std::string(253, 'a') + "\xF0\x9F\x98\x80");
    EXPECT_EQ(fits.text, std::u16string(253, u'a') + u"\U0001F600");

    EXPECT_EQ(Convert("abcdef", 5).text, u"ab"); // 6 bytes: two units and the terminator
    const Converted none = Convert("abc", 0);
    EXPECT_EQ(none.result, 0u);
    EXPECT_EQ(none.errorNumber, static_cast<std::uint32_t>(ERANGE));
}

TEST(TextConversion, Utf16BecomesUtf8WithLoneSurrogatesReplaced)
{
    // The converter sizes its output before writing it: every width of
    // character, and every place a lone surrogate can sit, must agree.
    const std::pair<std::u16string, std::string> cases[] = {
        {u"", ""},
        {u"<a>1</a>", "<a>1</a>"},
        {u"\u007F\u0080\u07FF\u0800\uFFFF", "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF"},
        {u"x\U0001F600y\U0010FFFF", "x\xF0\x9F\x98\x80y\xF4\x8F\xBF\xBF"},
        {u"a\xD800", "a\xEF\xBF\xBD"},                          // high at the end
        {u"\xD800" "b", "\xEF\xBF\xBD" "b"},                      // high before a non-surrogate
        {u"\xDC00\xD83D\xDE00", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},   // low, then a pair
        {u"\xD83D\xD83D\xDE00", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},   // high, then a pair
    };
    for (const auto& [wide, narrow] : cases) {
        EXPECT_EQ(platform::Utf16ToUtf8(wide), narrow);
    }
}

TEST(TextConversion, LongRunsOfAsciiMeetOtherCharactersAnywhere)
{
    // ASCII goes eight units at a time: every length of run before and after
    // a character of each width, into a fresh text and into one that holds
    // something longer already.
    const std::pair<std::u16string, std::string> others[] = {
        {u"\u00e9", "\xC3\xA9"}, {u"\u2713", "\xE2\x9C\x93"}, {u"\U0001F600", "\xF0\x9F\x98\x80"},
        {u"\xD800", "\xEF\xBF\xBD"}, {u"\u007F", "\x7F"}};
    std::string reused(100, '#');
    for (const auto& [wide, narrow] : others) {
        for (std::size_t before = 0; before <= 33; ++before) {
            for (const std::size_t after : {0, 1, 7, 8, 9, 17}) {
                const std::u16string text = std::u16string(before, u'a') + wide + std::u16string(after, u'b');
                const std::string expected = std::string(before, 'a') + narrow + std::string(after, 'b');
                EXPECT_EQ(platform::Utf16ToUtf8(text), expected) << before << " " << after;
                platform::Utf16ToUtf8(text, reused);
                EXPECT_EQ(reused, expected) << before << " " << after;
            }
        }
    }
}

TEST(WideString, ConvertsUpToTheFirstZero)
{
    EXPECT_EQ(GetWideString(std::string(1000, 'x')), std::u16string(255, u'x'));
    EXPECT_EQ(GetWideString(std::string("before\0after", 12)), u"before");
    try {
        GetWideString("bad \xFF text");
        FAIL() << "no exception";
    } catch (const CVXExceptionw& e) {
        EXPECT_EQ(e.GetSource(), u"vxetricsw: GetWideString");
        EXPECT_EQ(e.GetCode(), static_cast<std::uint32_t>(EILSEQ));
        EXPECT_EQ(e.GetMessage(), u"Error converting narrow string to wide");
    }
}

} // namespace
} // namespace qel
