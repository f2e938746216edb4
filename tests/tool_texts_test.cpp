// The texts the tools print: JSON strings that are valid whatever they hold,
// texts made safe for a terminal, tables, ages and times.
#include "jsontext.h"
#include "printabletext.h"
#include "jsonvalue.h"
#include "texttable.h"
#include "timetext.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>

namespace qel {
namespace {

using tools::ParseJson;
using tools::JsonString;

const std::string replacement = "\xEF\xBF\xBD"; // U+FFFD

std::string Shown(const std::string& text)
{
    std::string shown;
    for (const unsigned char c : text) {
        char hex[8];
        std::snprintf(hex, sizeof hex, c < 0x20 || c >= 0x7F ? "\\x%02X" : "%c", c);
        shown += hex;
    }
    return shown;
}

TEST(JsonText, EscapesWhatJsonAsksAndKeepsTheRest)
{
    const std::pair<std::string, std::string> cases[] = {
        {"", R"("")"},
        {"plain text", R"("plain text")"},
        {"say \"hi\" \\ back/slash", R"("say \"hi\" \\ back/slash")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("a\0b", 3), R"("a\u0000b")"},
        {"\x01\x1B[31m\x1F", R"("\u0001\u001B[31m\u001F")"},
        {"\x7F", "\"\x7F\""},
        {"caf\xC3\xA9 \xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80",
         "\"caf\xC3\xA9 \xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80\""},
        // C1 controls and the characters that steer or hide text on a
        // terminal, escaped: the string reads back the same.
        {"\xC2\x85 next line", R"("\u0085 next line")"},
        {"\xC2\x9B" "31m \xC2\xA0", "\"\\u009B31m \xC2\xA0\""},
        {"line\xE2\x80\xA8para\xE2\x80\xA9", R"("line\u2028para\u2029")"},
        {"\xE2\x80\xAE" "cba\xE2\x80\xAC \xE2\x81\xA6x\xE2\x81\xA9", R"("\u202Ecba\u202C \u2066x\u2069")"},
        {"a\xE2\x80\x8B" "b\xEF\xBB\xBF" "c\xC2\xAD", R"("a\u200Bb\uFEFFc\u00AD")"},
        {"tag\xF3\xA0\x80\x81", R"("tag\uDB40\uDC01")"},
        // Bytes that are not UTF-8: each becomes U+FFFD.
        {"\xFF", "\"" + replacement + "\""},
        {"a\x80z", "\"a" + replacement + "z\""},
        {"\xE2\x82", "\"" + replacement + replacement + "\""},
        {"\xC0\xAF", "\"" + replacement + replacement + "\""},
        {"\xED\xA0\x80", "\"" + replacement + replacement + replacement + "\""},
        {"\xF4\x90\x80\x80", "\"" + replacement + replacement + replacement + replacement + "\""},
    };
    for (const auto& [text, literal] : cases) {
        SCOPED_TRACE(Shown(text));
        EXPECT_EQ(JsonString(text), literal);
        EXPECT_NO_THROW(ParseJson(JsonString(text)));
    }
}

TEST(JsonText, EveryCharacterReadsBackAsItWas)
{
    std::string all;
    for (int c = 1; c < 0x80; ++c) {
        all += static_cast<char>(c);
    }
    all += std::string(1, '\0') + "\xC2\x80\xC2\x9F\xC3\xBF\xE2\x80\xA8\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF";
    for (std::size_t i = 0; i < all.size(); ++i) {
        // Each character alone, and all of them together.
        const std::string text = i == 0 ? all : all.substr(i - 1, 1);
        if (i > 0 && static_cast<unsigned char>(text[0]) >= 0x80) {
            continue; // a byte of a longer character
        }
        const tools::CJsonValue value = ParseJson(JsonString(text));
        ASSERT_EQ(value.kind, tools::CJsonValue::Kind::string);
        EXPECT_EQ(value.text, text) << Shown(text);
    }
}

TEST(JsonText, TheTestsReaderRefusesWhatIsNotJson)
{
    const char* refused[] = {
        "",           "\"open",        "\"a\tb\"",     "\"\\x41\"",          "\"\\ud83d\"",   "\"\\ude00\"",
        "\"\xFF\"",   "01",            "1.",           "{\"a\":1,\"a\":2}", "{\"a\" 1}",     "[1,]",
        "[1] x",      "nul",           "{'a':1}",      "\"\\u12\"",
    };
    for (const char* text : refused) {
        EXPECT_THROW(ParseJson(text), std::invalid_argument) << Shown(text);
    }
    const tools::CJsonValue value = ParseJson(R"( {"a":[1,-0.5e+3,true,false,null],"b":{"c":"\ud83d\ude00\/"}} )");
    EXPECT_EQ(value["a"].items.size(), 5u);
    EXPECT_EQ(value["a"].items[1].text, "-0.5e+3");
    EXPECT_TRUE(value["a"].items[2].boolean);
    EXPECT_TRUE(value["a"].items[4].IsNull());
    EXPECT_EQ(value["b"]["c"].text, "\xF0\x9F\x98\x80/");
}

TEST(PrintableText, NothingReachesTheTerminalAsAControl)
{
    const std::pair<std::string, std::string> cases[] = {
        {"plain caf\xC3\xA9", "plain caf\xC3\xA9"},
        {"a\nb\rc\td", "a\\nb\\rc\\td"},
        {"\x1B[2J\x07", "\\x1B[2J\\x07"},
        {std::string("nul\0", 4), "nul\\x00"},
        {"\x7F", "\\x7F"},
        {"\xC2\x9B" "31m", "\\u009B31m"},
        {"\xC2\x80\xC2\x9F\xC2\xA0", "\\u0080\\u009F\xC2\xA0"},
        {"\xE2\x80\xAE" "cba\xE2\x80\xAA\xE2\x80\xAC", "\\u202Ecba\\u202A\\u202C"},
        {"\xE2\x81\xA6x\xE2\x81\xA9\xD8\x9C", "\\u2066x\\u2069\\u061C"},
        {"a\xE2\x80\x8B" "b\xE2\x80\x8F" "c\xEF\xBB\xBF" "d\xE2\x81\xA0", "a\\u200Bb\\u200Fc\\uFEFFd\\u2060"},
        {"one\xE2\x80\xA8two", "one\\u2028two"},
        {"tag\xF3\xA0\x80\x81", "tag\\U000E0001"},
        {"\xE2\x80\x90 \xE2\x80\xAF \xEF\xBF\xBC", "\xE2\x80\x90 \xE2\x80\xAF \xEF\xBF\xBC"},
        {"\xFF\xFEz", replacement + replacement + "z"},
    };
    for (const auto& [text, printable] : cases) {
        EXPECT_EQ(tools::PrintableText(text), printable) << Shown(text);
    }
}

TEST(PrintableText, ClippingCountsCharactersNotBytes)
{
    const std::string text = "h\xC3\xA9llo w\xC3\xB6rld"; // 11 characters
    EXPECT_EQ(tools::DisplayWidth(text), 11u);
    EXPECT_EQ(tools::Clipped(text, 11), text);
    EXPECT_EQ(tools::Clipped(text, 5), "h\xC3\xA9ll\xE2\x80\xA6");
    EXPECT_EQ(tools::Clipped(text, 1), "\xE2\x80\xA6");
    EXPECT_EQ(tools::Clipped(text, 0), "");
}

TEST(TextTable, AlignsColumnsByCharacters)
{
    tools::CTextTable table({"NAME", "COUNT", "NOTE"}, {false, true, false});
    table.AddRow({"caf\xC3\xA9", "7", "x"});
    table.AddLine("! a line of its own");
    table.AddRow({"a", "12345", "last column not padded"});
    std::ostringstream out;
    table.Write(out);
    EXPECT_EQ(out.str(), "NAME  COUNT  NOTE\n"
                         "caf\xC3\xA9      7  x\n"
                         "! a line of its own\n"
                         "a     12345  last column not padded\n");
}

TEST(TimeText, AgesInTheirTwoLargestUnitsAndTimesInUtc)
{
    const std::pair<long long, const char*> ages[] = {
        {-5, "0s"},         {0, "0s"},           {59, "59s"},          {60, "1m 0s"},
        {3599, "59m 59s"},  {3600, "1h 0m"},     {86399, "23h 59m"},   {86400, "1d 0h"},
        {10 * 86400 + 5 * 3600 + 59, "10d 5h"},
    };
    for (const auto& [seconds, text] : ages) {
        EXPECT_EQ(tools::AgeText(seconds), text) << seconds;
    }
    EXPECT_EQ(tools::UtcTimeText(0), "1970-01-01T00:00:00Z");
    EXPECT_EQ(tools::UtcTimeText(1000000000), "2001-09-09T01:46:40Z");
}

} // namespace
} // namespace qel
