// The block-wise XML character check and escaper against their per-unit
// references, over every class of unit at every place of short texts (block
// tails and block edges included), and the count's text against
// std::to_chars.
#include "metricdocument.h"
#include "support/text_references.h"
#include "textescaping.h"
#include "xmlrules.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace qel {
namespace {

// One unit of each class the two rules tell apart.
const char16_t specialUnits[] = {
    0x0000, 0x0001, 0x0008, 0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x000E, 0x001F, 0x0020, u'"',
    u'&',   u'\'',  u'<',   u'=',   u'>',   u'?',   0x007F, 0x0080, 0x00E9, 0x4E2D, 0xD7FF, 0xD800,
    0xDBFF, 0xDC00, 0xDFFF, 0xE000, 0xFFFD, 0xFFFE, 0xFFFF,
};
const char16_t fillers[] = {u'a', 0x4E2D};
constexpr std::size_t longestText = 40;

std::string Shown(const std::u16string& text)
{
    std::string shown;
    for (const char16_t unit : text) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "%04X ", static_cast<unsigned>(unit));
        shown += hex;
    }
    return shown;
}

// Escapes `text` both ways into guarded buffers: the block-wise writer must
// write what the reference writes and nothing past its bound and slack.
void ExpectSameEscaping(const std::u16string& text)
{
    constexpr char16_t guard = 0xBEEF;
    const std::size_t room = EscapedBound(text) + escapeSlackUnits;
    std::vector<char16_t> blockWise(room + 16, guard);
    std::vector<char16_t> perUnit(EscapedBound(text) + 1, guard);
    char16_t* blockEnd = WriteEscaped(blockWise.data(), text);
    char16_t* perUnitEnd = testing::WriteEscapedPerUnit(perUnit.data(), text);
    EXPECT_EQ(std::u16string(blockWise.data(), static_cast<std::size_t>(blockEnd - blockWise.data())),
              std::u16string(perUnit.data(), static_cast<std::size_t>(perUnitEnd - perUnit.data())))
        << Shown(text);
    for (std::size_t i = room; i < blockWise.size(); ++i) {
        ASSERT_EQ(blockWise[i], guard) << "written past the slack at " << i << ": " << Shown(text);
    }
}

void ExpectSameRules(const std::u16string& text)
{
    EXPECT_EQ(HasNonXmlCharacter(text), testing::HasNonXmlCharacterPerUnit(text)) << Shown(text);
    ExpectSameEscaping(text);
}

TEST(TextBlocks, EveryUnitClassAtEveryPlace)
{
    for (const char16_t filler : fillers) {
        for (std::size_t length = 0; length <= longestText; ++length) {
            ExpectSameRules(std::u16string(length, filler));
            for (std::size_t at = 0; at < length; ++at) {
                for (const char16_t special : specialUnits) {
                    std::u16string text(length, filler);
                    text[at] = special;
                    ExpectSameRules(text);
                }
            }
        }
    }
}

TEST(TextBlocks, TwoSpecialUnitsAtEveryTwoPlaces)
{
    // Surrogates paired, reversed, doubled and alone at block edges, and
    // markup beside them.
    const char16_t units[] = {0xD800, 0xDBFF, 0xDC00, 0xDFFF, u'&', u'\n', 0x0001, 0xFFFF};
    for (std::size_t length = 2; length <= longestText; ++length) {
        for (std::size_t first = 0; first < length; ++first) {
            for (std::size_t second = first + 1; second < length; ++second) {
                for (const char16_t a : units) {
                    for (const char16_t b : units) {
                        std::u16string text(length, u'x');
                        text[first] = a;
                        text[second] = b;
                        ExpectSameRules(text);
                    }
                }
            }
        }
    }
}

TEST(TextBlocks, PairedSurrogatesAcrossEveryBlockEdgeAreXml)
{
    for (std::size_t length = 2; length <= longestText; ++length) {
        for (std::size_t at = 0; at + 1 < length; ++at) {
            std::u16string text(length, u'x');
            text[at] = 0xD83D;
            text[at + 1] = 0xDE00;
            EXPECT_FALSE(HasNonXmlCharacter(text)) << Shown(text);
            text[at + 1] = u'x';
            EXPECT_TRUE(HasNonXmlCharacter(text)) << Shown(text);
        }
    }
    // Every unit a pair: blocks that end on a high surrogate throughout.
    std::u16string pairs;
    for (int i = 0; i < 40; ++i) {
        pairs += u"\U0001F600";
    }
    EXPECT_FALSE(HasNonXmlCharacter(pairs));
    EXPECT_TRUE(HasNonXmlCharacter(pairs.substr(1)));
    EXPECT_TRUE(HasNonXmlCharacter(pairs.substr(0, pairs.size() - 1)));
}

TEST(TextBlocks, RandomTextsOfAwkwardUnits)
{
    std::mt19937 random(20061);
    std::uniform_int_distribution<std::size_t> pick(0, std::size(specialUnits) + 3);
    std::uniform_int_distribution<std::size_t> length(0, 300);
    for (int round = 0; round < 3000; ++round) {
        std::u16string text(length(random), u'x');
        for (char16_t& unit : text) {
            const std::size_t choice = pick(random);
            // Mostly plain units, so that whole blocks pass untouched too.
            unit = choice < std::size(specialUnits) && choice % 3 == 0 ? specialUnits[choice] : u'a' + choice % 26;
        }
        ExpectSameRules(text);
    }
}

std::string ToChars(double count)
{
    char text[400];
    const std::to_chars_result result = std::to_chars(text, text + sizeof text, count, std::chars_format::fixed, 3);
    return std::string(text, result.ptr);
}

std::string Narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

TEST(TextBlocks, CountTextIsWhatToCharsWrites)
{
    std::vector<double> counts = {0.0, -0.0, 1e-300, -1e-300, 5e-324, 0.0005, 0.0015, 0.0025, -0.0005,
                                  999999999.9995, 999999999.9994999, -99999999999999.9995, 4503599627370495.5,
                                  9007199254740991.0, 9007199254740992.0, 9007199254740994.0, 1e300,
                                  std::numeric_limits<double>::max(), -std::numeric_limits<double>::max(),
                                  // Fractions at the edges of the integer path's exponent range.
                                  0x1p-11, std::nextafter(0x1p-11, 0.0), 0x1p-10, 0x1p-12, 1.0 + 0x1p-11,
                                  0.9995, std::nextafter(0.9995, 0.0), 0.99949999999999994, 1.0 - 0x1p-53};
    // Exact ties of thousandths (odd sixteenths), and the neighbours of
    // every thousandth near them.
    for (int k = -20000; k <= 20000; ++k) {
        counts.push_back(k / 16.0);
        const double thousandth = k / 1000.0;
        counts.push_back(thousandth);
        counts.push_back(std::nextafter(thousandth, 1e300));
        counts.push_back(std::nextafter(thousandth, -1e300));
        counts.push_back(thousandth + 0.0005);
        counts.push_back(123456789.0 + k / 16.0);
    }
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> exponent(-12.0, 16.0);
    for (int round = 0; round < 200000; ++round) {
        const double magnitude = std::pow(10.0, exponent(random));
        counts.push_back(round % 2 == 0 ? magnitude : -magnitude);
    }
    for (const double count : counts) {
        ASSERT_EQ(Narrow(CountText(count)), ToChars(count)) << std::hexfloat << count;
    }
}

} // namespace
} // namespace qel
