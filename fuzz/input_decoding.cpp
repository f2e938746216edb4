/*
 * Turns the bytes of an input into texts, numbers, date-times and whole argument sets, leaning
 * towards values at the edges of the rules. A selector or head byte picks either a table entry, a
 * small value or raw bytes, and the byte reader's position moves on with each read. What a byte
 * means therefore depends on the reads before it, and on the order and size of the tables: a
 * change to either makes stored inputs decode differently.
 */
#include "input_decoding.h"

#include "failure.h"
#include "metric_rules.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <vector>

namespace qel::fuzzing {
namespace {

// Takes the units as a list because a text built from a plain literal would end at U+0000, and a
// literal cannot spell a lone surrogate.
std::u16string Units(std::initializer_list<char16_t> units) { return std::u16string(units); }

// Pieces that texts are built from: what markup, XML character rules,
// surrogate handling and the limits are sensitive to.
// The most units of a piece.
constexpr std::size_t longestPiece = 9;

// ReadPieces picks an entry by a byte modulo the table's size. A piece longer than longestPiece
// would still work, but could outgrow the room reserved there.
const std::vector<std::u16string>& Pieces()
{
    static const std::vector<std::u16string> pieces = {
        // Name characters and separators.
        u"a", u"Z", u"0", u"7", u"_", u"-", u".", u":", u" ",
        // Line ends and markup.
        u"\t", u"\n", u"\r", u"\r\n", u"<", u">", u"&", u"\"", u"'", u"]]>", u"&amp;", u"&#13;", u"<![CDATA[",
        u"ATTR_", u"</SYSTEM>",
        // Controls, characters that matter in names, non-characters.
        Units({0x00}), Units({0x01}), Units({0x1F}), Units({0x7F}), Units({0x85}), Units({0xB7}), Units({0xE9}),
        Units({0x300}), Units({0x37E}), Units({0x2028}), Units({0x3000}), Units({0xFDD0}), Units({0xFFFD}),
        Units({0xFFFE}), Units({0xFFFF}),
        // Surrogates alone, in pairs, and in the wrong order.
        Units({0xD800}), Units({0xDBFF}), Units({0xDC00}), Units({0xDFFF}), Units({0xD83D, 0xDE00}),
        Units({0xD800, 0xDC00}), Units({0xDBFF, 0xDFFF}), Units({0xDB80, 0xDC00}), Units({0xDC00, 0xD800}),
    };
    return pieces;
}

const std::vector<std::u16string>& Dictionary()
{
    // Entry 0 is the empty text and entry d is the name of domain d, so the names must stay in
    // front and in order.
    static const std::vector<std::u16string> dictionary = [] {
        std::vector<std::u16string> words = {u""};
        for (std::int32_t domain = 1; domain <= lastDomain; ++domain) {
            words.push_back(CatalogueName(domain));
        }
        // Near misses stand beside the real names: ATTR_0, ATTR_8, ATTR_10 and attr_1 are not
        // attribute keys, and Domain differs from the element name DOMAIN only in case.
        for (const char16_t* word :
             {u"ATTR_1", u"ATTR_2", u"ATTR_3", u"ATTR_4", u"ATTR_5", u"ATTR_6", u"ATTR_7", u"ATTR_0", u"ATTR_8",
              u"ATTR_", u"attr_1", u"ATTR_10", u"backend", u"DOMAIN_BACKEND", u"03/10/2006 14:05:09:250",
              u"12/31/2005 23:59:59:990", u"SYSTEM", u"DOMAIN", u"COUNT_VALUE", u"METRIC_COLLECTION", u"xmlns",
              u"xml", u"a:b", u"_", u"1a", u"Gr\u00F6\u00DFe", u"\u4E2D\u6587", u"\U00010400x", u"a\u00B7b",
              u"INSTANCE", u"METRIC_CONTEXT", u"METRIC_DATETIME", u"GROUP_CONTACT", u"HOSTNAME", u"WORKER",
              u"Domain", u"count_value"}) {
            words.push_back(word);
        }
        return words;
    }();
    return dictionary;
}

// Counts around the edges of what formats and what the store takes.
const std::vector<double>& BoundaryCounts()
{
    // Some neighbours fall on either side of the digit limits in IsStorableCount: -1e14 has
    // fifteen digits before the point and is refused, while the next double towards zero prints as
    // -99999999999999.984, with fourteen, and passes.
    static const std::vector<double> counts = {
        0.0,
        -0.0,
        1.0,
        12.5,
        -3.25,
        0.0005,
        0.0015,
        -0.0004,
        1e-9,
        123456.7894,
        999999999.999,
        std::nextafter(999999999.9995, 0.0),
        999999999.9995,
        1e9,
        -99999999999999.98,
        std::nextafter(-1e14, 0.0),
        -1e14,
        -1e13,
        1e300,
        std::numeric_limits<double>::max(),
        std::numeric_limits<double>::lowest(),
        std::numeric_limits<double>::min(),
        std::numeric_limits<double>::denorm_min(),
        std::numeric_limits<double>::quiet_NaN(),
        -std::numeric_limits<double>::quiet_NaN(),
        std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity(),
    };
    return counts;
}

} // namespace

// The widths are minimums, so values out of range print whole: hundredths of 25 give 250, and -2
// gives -20. The hundredths are widened before the multiplication because ten times a large int
// would overflow.
std::u16string CDateTimeValues::Text() const
{
    char buffer[128];
    const int written = std::snprintf(buffer, sizeof buffer, "%02d/%02d/%04d %02d:%02d:%02d:%03lld", month, day, year,
                                      hour, minutes, seconds, static_cast<long long>(hundredths) * 10);
    REQUIRE(written > 0 && static_cast<std::size_t>(written) < sizeof buffer, "date-time does not format");
    return std::u16string(buffer, buffer + written);
}

std::int32_t CByteReader::ReadInt32()
{
    const std::uint8_t selector = ReadByte();
    // 0xE0 is 8 times 28, so each small value has exactly eight selectors. Selector 0, which is
    // also what an exhausted input gives, yields -2.
    if (selector < 0xE0) {
        return static_cast<std::int32_t>(selector % 28) - 2;
    }
    std::uint32_t bits = 0;
    for (int i = 0; i < 4; ++i) {
        bits |= static_cast<std::uint32_t>(ReadByte()) << (8 * i);
    }
    std::int32_t value = 0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

double CByteReader::ReadDouble()
{
    const std::uint8_t selector = ReadByte();
    const std::vector<double>& counts = BoundaryCounts();
    // The table takes the lowest selectors, so each count added to it removes one multiple of 1/8.
    if (selector < counts.size()) {
        return counts[selector];
    }
    if (selector < 0xC0) {
        // Selector 0x60 gives 0.0 and 0xBF gives 11.875. Multiples of 1/8 are exact in binary and
        // in three decimals, so these counts print without rounding.
        return (static_cast<int>(selector) - 0x60) * 0.125;
    }
    std::uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) {
        bits |= static_cast<std::uint64_t>(ReadByte()) << (8 * i);
    }
    double value = 0.0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

std::u16string CByteReader::ReadText()
{
    const std::uint8_t head = ReadByte();
    // A head of 0x43, for example, is form 1 with a count of 3. An exhausted input gives head 0,
    // the empty text.
    const unsigned count = head & 0x3F;
    // Each text is given its room at once: allocations cost the most of
    // what the fuzzer does beside the library.
    std::u16string text;
    switch (head >> 6) {
    case 0:
        text.reserve(count);
        for (unsigned i = 0; i < count; ++i) {
            // The two bytes are read in separate statements because the order of two calls within
            // one expression is not fixed, and the low byte must come first.
            const unsigned low = ReadByte();
            const unsigned high = ReadByte();
            text += static_cast<char16_t>(low | (high << 8));
        }
        break;
    case 1:
        text = ReadPieces(count);
        break;
    case 2: {
        const std::u16string pattern = ReadPieces(count);
        const unsigned repeats = ReadByte() + 1u;
        text.reserve(std::min<std::size_t>(pattern.size() * repeats, maxRepeatedLength + pattern.size()));
        // The length is tested before each append, so the last pattern is added whole and the text
        // may pass the limit: a 9-unit pattern stops at 57 repeats, 513 units. An empty pattern
        // ends by the repeat count alone.
        for (unsigned i = 0; i < repeats && text.size() < maxRepeatedLength; ++i) {
            text += pattern;
        }
        break;
    }
    default:
        // The count reaches 63, so the modulo keeps it inside the table whatever the table's size.
        text = Dictionary()[count % Dictionary().size()];
        break;
    }
    return text;
}

// The low bit of the first byte picks the form. Even gives fields within their usual ranges, with
// years from 1950 to 2205, but the day ignores the month, so 02/31 can occur. Odd lets each field
// be any int32.
CDateTimeValues CByteReader::ReadDateTime()
{
    CDateTimeValues values;
    if ((ReadByte() & 1) == 0) {
        values.year = 1950 + ReadByte();
        values.month = 1 + ReadByte() % 12;
        values.day = 1 + ReadByte() % 31;
        values.hour = ReadByte() % 24;
        values.minutes = ReadByte() % 60;
        values.seconds = ReadByte() % 60;
        values.hundredths = ReadByte() % 100;
    } else {
        values.year = ReadInt32();
        values.month = ReadInt32();
        values.day = ReadInt32();
        values.hour = ReadInt32();
        values.minutes = ReadInt32();
        values.seconds = ReadInt32();
        values.hundredths = ReadInt32();
    }
    return values;
}

std::u16string CByteReader::ReadPieces(unsigned count)
{
    const std::vector<std::u16string>& pieces = Pieces();
    std::u16string text;
    text.reserve(count * longestPiece);
    for (unsigned i = 0; i < count; ++i) {
        text += pieces[ReadByte() % pieces.size()];
    }
    return text;
}

// All fields are read whichever of them the caller will use, so the bytes taken do not depend on
// the form of the call. The reads must stay separate statements in this order.
CMetricArguments ReadArguments(CByteReader& input)
{
    CMetricArguments arguments;
    arguments.domain = input.ReadInt32();
    arguments.system = input.ReadText();
    arguments.instance = input.ReadText();
    arguments.context = input.ReadText();
    arguments.groupContact = input.ReadText();
    arguments.hostName = input.ReadText();
    arguments.worker = input.ReadText();
    arguments.dateTimeText = input.ReadText();
    arguments.dateTimeValue = input.ReadDateTime();
    arguments.countValue = input.ReadDouble();
    arguments.useExceptions = input.ReadBool();
    return arguments;
}

} // namespace qel::fuzzing
