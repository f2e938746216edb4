// libFuzzer target for the public metrics interface.
//
// The input is decoded into a sequence of operations on three metrics objects
// and on the one-shot sends. Beside each object the fuzzer keeps its own model
// of what the object must hold (constructor texts whole, setter texts cut to
// their limits, data pairs keyed and cut as documented) and after every
// operation checks:
//  - every getter against the model: of the object the operation acted on,
//    of every object after a copy or an assignment, and of any other object
//    before an operation acts on it again (objects are independent: one that
//    changed without being acted on is a fault, found before anything uses
//    it), and of every object at the end;
//  - that nothing but a send hands anything over (looked at before every
//    send and at the end);
//  - that a send succeeds exactly when the model says the metric is complete,
//    made of XML-safe texts, has no data pair named like an element of the
//    metric and has a count the store can take; that a successful send hands
//    over exactly one message and a failed one nothing, with a reason; that
//    the policy decides between exception and result;
//  - that every handed-over document goes to the metrics destination, is one
//    line, is well-formed XML to libxml2, reads back with the library's
//    reader, field by field and in document order, to exactly the texts that
//    were set (a date-time from the clock to the clock's time), and is
//    refused by that reader when cut short.
// What depends only on a document, or on a document and the metric it was
// sent for, is checked once per distinct case (CCheckedTexts). The library
// reads a clock of the fuzzer's whose time follows the input's steps, so an
// input sends the same documents whenever it runs.
// Any violation is printed and traps, so that libFuzzer keeps the input.
//
// Input format (multi-byte values little-endian; reading past the end gives
// zero bytes, and decoding stops at the end of the input):
//   operation := opcode(1) slot(1) arguments
//   text      := head(1) ...; the top two bits of head pick the form, the low
//                six bits give a count n:
//                  0: n raw UTF-16 units, 2 bytes each
//                  1: n pieces, 1 byte each, from a table of awkward pieces
//                     (markup, controls, surrogates alone and in pairs, ...)
//                  2: n pieces as in 1, then a byte r: them repeated r + 1 times
//                  3: entry n of a dictionary (domain names, ATTR_ keys, ...)
//   int32     := selector(1): below 0xE0 a small value -2..25, else 4 raw bytes
//   double    := selector(1): a table of boundary counts, a multiple of 1/8,
//                or (from 0xC0) 8 raw bytes: any NaN, infinity or huge value
//   date-time := selector(1): low bit clear, 7 bytes of in-range calendar
//                values; set, 7 int32 values as above
#include <qel/messaging.h>
#include <qel/metricreader.h>
#include <qel/vxmetricsw.h>

#include "clock.h"
#include "support/text_references.h"
#include "textconversion.h"
#include "textescaping.h"
#include "xmlrules.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qel {
namespace {

using DomainType = CVXMetricsw::DomainType;
using TimeUnitType = CVXMetricsw::TimeUnitType;

const std::u16string metricsDestination = u"QEL/MFG/BACKEND/METRICS/MSG";
const char* const envelopeNamespace = "http://statvault.qel/OPV";

// Longest stored texts, in UTF-16 units.
constexpr std::size_t maxSystemLength = 255;
constexpr std::size_t maxInstanceLength = 255;
constexpr std::size_t maxContextLength = 255;
constexpr std::size_t maxGroupContactLength = 50;
constexpr std::size_t maxHostNameLength = 50;
constexpr std::size_t maxWorkerLength = 30;
constexpr std::size_t maxKeyLength = 50;
constexpr std::size_t maxValueLength = 255;
constexpr std::size_t maxAttributeValueLength = 50;

// Repeated texts stop growing here: far beyond every limit, small enough to
// keep runs fast.
constexpr std::size_t maxRepeatedLength = 2048;

constexpr int slotCount = 3;
constexpr int maxSteps = 400;

// The domain catalogue, indexed by value.
constexpr const char16_t* catalogueNames[] = {
    nullptr,    u"BACKEND",  u"CPAT",      u"DATABASE",       u"FACILITIES", u"FRONTEND",
    u"VESK",    u"ZOB",      u"ZOC",       u"ZOD",            u"ZOF",        u"NETWORK",
    u"NT",      u"SAP",      u"TECH",      u"UNIX",           u"UPTIME",     u"VMS",
    u"ORNEL",   u"TREVALLE", u"QUARNETTO", u"TECH_PELANGKOR", u"KOTABERU",   u"PELANGKOR",
};
constexpr std::int32_t lastDomain = 23;

std::string Utf8(const std::u16string& text) { return platform::Utf16ToUtf8(text); }

// ---- Reporting

[[noreturn]] void Fail(const std::string& what)
{
    std::fprintf(stderr, "metrics_fuzzer: %s\n", what.c_str());
    std::fflush(stderr);
    __builtin_trap();
}

// Fails with `what` unless `condition` holds; `what` is only built on failure.
#define REQUIRE(condition, what)                                                                                     \
    do {                                                                                                             \
        if (!(condition)) {                                                                                          \
            Fail(what);                                                                                              \
        }                                                                                                            \
    } while (false)

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// Texts compare as blocks of memory, in one call, not unit by unit as the
// standard comparison of UTF-16 texts does.
bool SameText(std::u16string_view a, std::u16string_view b)
{
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(char16_t)) == 0);
}

// ---- Checks made once per distinct text

// Two independent 64-bit hashes of a sequence of texts and numbers, and the
// number of units hashed: two lanes of MurmurHash3's 64-bit mixing with
// different seeds and constants, eight bytes a step. Each text goes in with
// its length, so that no two sequences run together.
class CTextHash {
public:
    struct CKey {
        std::uint64_t first = 0;
        std::uint64_t second = 0;
        std::size_t length = 0;
    };

    CTextHash& Add(std::u16string_view text)
    {
        Add(static_cast<std::uint64_t>(text.size()));
        const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
        const std::size_t size = text.size() * sizeof(char16_t);
        std::size_t offset = 0;
        for (; offset + 8 <= size; offset += 8) {
            std::uint64_t word = 0;
            std::memcpy(&word, bytes + offset, 8);
            Mix(word);
        }
        if (offset < size) {
            std::uint64_t word = 0;
            std::memcpy(&word, bytes + offset, size - offset);
            Mix(word);
        }
        length += text.size();
        return *this;
    }

    CTextHash& Add(std::uint64_t value)
    {
        Mix(value);
        return *this;
    }

    CKey Key() const { return CKey{Finish(first ^ length), Finish(second ^ first), length}; }

private:
    static constexpr std::uint64_t Rotate(std::uint64_t value, int bits)
    {
        return (value << bits) | (value >> (64 - bits));
    }

    static constexpr std::uint64_t Finish(std::uint64_t h)
    {
        h ^= h >> 33;
        h *= 0xFF51AFD7ED558CCDull;
        h ^= h >> 33;
        h *= 0xC4CEB9FE1A85EC53ull;
        return h ^ (h >> 33);
    }

    void Mix(std::uint64_t word)
    {
        first ^= Rotate(word * 0x87C37B91114253D5ull, 31) * 0x4CF5AD432745937Full;
        first = Rotate(first, 27) * 5 + 0x52DCE729;
        second ^= Rotate(word * 0xA0761D6478BD642Full, 29) * 0xE7037ED1A0B428DBull;
        second = Rotate(second, 31) * 9 + 0x38495AB5;
    }

    std::uint64_t first = 0x9E3779B97F4A7C15ull;
    std::uint64_t second = 0xD6E8FEB86659FD93ull;
    std::size_t length = 0;
};

// What was already checked, each remembered by its CTextHash key in a table
// of fixed size, made before the first input: a check that depends on nothing
// but what it is given (libxml2's reading of a document or of a key, the
// reader's refusal of a document cut short, a document read back against the
// metric it was sent for) runs once for each distinct case, not again for
// every input that repeats it. The table allocates nothing while an input
// runs, so libFuzzer's count of allocations against frees, which decides when
// it looks for leaks, sees only the library's. A newer case replaces the one
// in its slot; a different case would pass for a checked one only with both
// hashes and the length equal.
class CCheckedTexts {
public:
    using CKey = CTextHash::CKey;

    explicit CCheckedTexts(std::size_t slotCount) : slots(slotCount) {}

    // The result remembered for `key`, or nullptr if it has not been checked.
    const bool* Find(const CKey& key) const
    {
        const CSlot& slot = slots[key.first % slots.size()];
        return slot.used && slot.key.first == key.first && slot.key.second == key.second &&
                       slot.key.length == key.length
                   ? &slot.result
                   : nullptr;
    }

    void Add(const CKey& key, bool result) { slots[key.first % slots.size()] = CSlot{key, result, true}; }

private:
    struct CSlot {
        CKey key;
        bool result = false;
        bool used = false;
    };

    std::vector<CSlot> slots;
};

// Keys that libxml2 has read as element names, or not.
CCheckedTexts checkedKeys(1 << 14);
// Documents that passed the checks of the document alone.
CCheckedTexts checkedDocuments(1 << 16);
// Documents that read back as the metric they were sent for.
CCheckedTexts checkedReadings(1 << 16);

// ---- Text rules, written from XML 1.0 and the documented limits

constexpr bool IsHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
constexpr bool IsLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Calls `visit` with each code point; false if a surrogate has no partner.
template <typename Visit>
bool ForEachCodePoint(const std::u16string& text, Visit&& visit)
{
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        char32_t codePoint = unit;
        if (IsHighSurrogate(unit) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
            codePoint = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
            return false;
        }
        if (!visit(codePoint)) {
            return false;
        }
    }
    return true;
}

bool IsWellFormedUtf16(const std::u16string& text)
{
    return ForEachCodePoint(text, [](char32_t) { return true; });
}

// Every character is one XML 1.0 can carry (the Char production).
bool IsXmlText(const std::u16string& text)
{
    return ForEachCodePoint(text, [](char32_t c) {
        return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
               (c >= 0x10000 && c <= 0x10FFFF);
    });
}

// A key can be sent when it is a name without a colon that libxml2 reads back
// as the name of an element of its own.
bool ParsesAsElementName(const std::u16string& key)
{
    const std::string name = Utf8(key);
    const std::string probe = "<" + name + "/>";
    const std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> doc(
        xmlReadMemory(probe.data(), static_cast<int>(probe.size()), "key.xml", "UTF-8",
                      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
        &xmlFreeDoc);
    if (!doc) {
        return false;
    }
    const xmlNode* root = xmlDocGetRootElement(doc.get());
    return root != nullptr && name == reinterpret_cast<const char*>(root->name) && root->properties == nullptr &&
           root->nsDef == nullptr && root->children == nullptr;
}

bool IsElementName(const std::u16string& key)
{
    if (key.empty() || key.find(u':') != std::u16string::npos || !IsXmlText(key)) {
        return false;
    }
    const CCheckedTexts::CKey hash = CTextHash().Add(key).Key();
    if (const bool* known = checkedKeys.Find(hash)) {
        return *known;
    }
    const bool result = ParsesAsElementName(key);
    checkedKeys.Add(hash, result);
    return result;
}

// The leading units of `text` within `limit`, one fewer where the cut would
// separate a surrogate pair.
std::u16string Cut(const std::u16string& text, std::size_t limit)
{
    if (text.size() <= limit) {
        return text;
    }
    std::size_t length = limit;
    if (length > 0 && IsHighSurrogate(text[length - 1]) && IsLowSurrogate(text[length])) {
        --length;
    }
    return text.substr(0, length);
}

bool IsAttributeKey(const std::u16string& key)
{
    return key.size() == 6 && key.compare(0, 5, u"ATTR_") == 0 && key[5] >= u'1' && key[5] <= u'7';
}

std::u16string CatalogueName(std::int32_t domain)
{
    return domain >= 1 && domain <= lastDomain ? std::u16string(catalogueNames[domain]) : std::u16string();
}

std::int32_t CatalogueValue(const std::u16string& name)
{
    for (std::int32_t domain = 1; domain <= lastDomain; ++domain) {
        if (SameText(name, catalogueNames[domain])) {
            return domain;
        }
    }
    return 0;
}

// The count as the document writes it: fixed notation, three decimals.
std::string CountText(double count)
{
    char buffer[512];
    const int written = std::snprintf(buffer, sizeof buffer, "%.3f", count);
    REQUIRE(written > 0 && static_cast<std::size_t>(written) < sizeof buffer, "count does not format");
    return buffer;
}

bool IsDigits(const std::string& text, std::size_t from, std::size_t count)
{
    if (from + count > text.size()) {
        return false;
    }
    for (std::size_t i = from; i < from + count; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
    }
    return true;
}

// "-"? digits "." three digits
bool IsCountText(const std::string& text)
{
    const std::size_t start = !text.empty() && text[0] == '-' ? 1 : 0;
    const std::size_t point = text.find('.');
    return point != std::string::npos && point > start && IsDigits(text, start, point - start) &&
           text.size() == point + 4 && IsDigits(text, point + 1, 3);
}

// The store takes counts from -99,999,999,999,999.999 to 999,999,999.999.
bool IsStorableCount(const std::string& text)
{
    if (!IsCountText(text)) {
        return false;
    }
    const std::size_t start = text[0] == '-' ? 1 : 0;
    const std::size_t integerDigits = text.find('.') - start;
    return integerDigits <= (start == 1 ? 14u : 9u);
}

int Field(const std::string& text, std::size_t from, std::size_t count)
{
    return std::stoi(text.substr(from, count));
}

// "MM/DD/YYYY hh:mm:ss:mmm" with calendar values in range.
bool IsClockDateTime(const std::string& text)
{
    if (text.size() != 23 || text[2] != '/' || text[5] != '/' || text[10] != ' ' || text[13] != ':' ||
        text[16] != ':' || text[19] != ':') {
        return false;
    }
    const std::size_t digitRuns[][2] = {{0, 2}, {3, 2}, {6, 4}, {11, 2}, {14, 2}, {17, 2}, {20, 3}};
    for (const auto& run : digitRuns) {
        if (!IsDigits(text, run[0], run[1])) {
            return false;
        }
    }
    const int month = Field(text, 0, 2);
    const int day = Field(text, 3, 2);
    return month >= 1 && month <= 12 && day >= 1 && day <= 31 && Field(text, 11, 2) <= 23 &&
           Field(text, 14, 2) <= 59 && Field(text, 17, 2) <= 60;
}

// ---- The clock

// The library reads this clock in place of the system's. Its time is set by
// the step an input has reached: seven milliseconds a step, from a second
// before a new year, so that an input's steps cross seconds, midnight and the
// year; every reading within a step gives the same time, as a real clock does
// within a millisecond. An input then sends the same documents whenever it
// runs, so a finding that depends on the time repeats, and a document that an
// input sends after the same steps as one run before is known to be checked.
// The oracle knows the time a document took its date-time from.
class CFuzzerClock final : public platform::CClock {
public:
    void SetStep(int step) { milliseconds = 7 * static_cast<std::int64_t>(step); }

    platform::CLocalTime ReadLocalTime() const override
    {
        const std::int64_t sinceEpoch = startMilliseconds + milliseconds;
        const std::int64_t ofDay = sinceEpoch % millisecondsPerDay;
        platform::CLocalTime time{};
        CivilFromDays(sinceEpoch / millisecondsPerDay, time.year, time.month, time.day);
        time.hour = static_cast<int>(ofDay / 3600000);
        time.minute = static_cast<int>(ofDay / 60000 % 60);
        time.second = static_cast<int>(ofDay / 1000 % 60);
        time.millisecond = static_cast<int>(ofDay % 1000);
        return time;
    }

    bool QueryPerformanceCounter(std::int64_t& count) const override
    {
        count = 5000000000 + milliseconds * 1000000;
        return true;
    }

    bool QueryPerformanceFrequency(std::int64_t& countsPerSecond) const override
    {
        countsPerSecond = 1000000000;
        return true;
    }

    std::uint32_t GetTickCount() const override { return static_cast<std::uint32_t>(milliseconds); }

    // The local time as a document writes it.
    std::u16string LocalTimeText() const
    {
        const platform::CLocalTime time = ReadLocalTime();
        char buffer[64];
        const int written = std::snprintf(buffer, sizeof buffer, "%02d/%02d/%04d %02d:%02d:%02d:%03d", time.month,
                                          time.day, time.year, time.hour, time.minute, time.second, time.millisecond);
        REQUIRE(written > 0 && static_cast<std::size_t>(written) < sizeof buffer, "clock time does not format");
        return std::u16string(buffer, buffer + written);
    }

private:
    static constexpr std::int64_t millisecondsPerDay = 86400000;
    // 12/31/2005 23:59:58.990; 12/31/2005 is day 13148 after 01/01/1970.
    static constexpr std::int64_t startMilliseconds = 13148 * millisecondsPerDay + 86398990;

    // Howard Hinnant's civil_from_days: day 0 is 01/01/1970.
    static void CivilFromDays(std::int64_t days, int& year, int& month, int& day)
    {
        days += 719468;
        const std::int64_t era = days / 146097;
        const std::int64_t dayOfEra = days - era * 146097;
        const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
        const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
        const std::int64_t monthIndex = (5 * dayOfYear + 2) / 153;
        day = static_cast<int>(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
        month = static_cast<int>(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
        year = static_cast<int>(yearOfEra + era * 400 + (month <= 2 ? 1 : 0));
    }

    std::int64_t milliseconds = 0;
};

CFuzzerClock fuzzerClock;

// ---- Decoding

struct CDateTimeValues {
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minutes = 0;
    int seconds = 0;
    int hundredths = 0;

    CVXDateTimew Make() const { return CVXDateTimew(year, month, day, hour, minutes, seconds, hundredths); }

    // "MM/DD/YYYY hh:mm:ss:mmm", the milliseconds being the hundredths times ten.
    std::u16string Text() const
    {
        char buffer[128];
        const int written =
            std::snprintf(buffer, sizeof buffer, "%02d/%02d/%04d %02d:%02d:%02d:%03lld", month, day, year, hour,
                          minutes, seconds, static_cast<long long>(hundredths) * 10);
        REQUIRE(written > 0 && static_cast<std::size_t>(written) < sizeof buffer, "date-time does not format");
        return std::u16string(buffer, buffer + written);
    }
};

std::u16string Units(std::initializer_list<char16_t> units) { return std::u16string(units); }

// Pieces that texts are built from: what markup, XML character rules,
// surrogate handling and the limits are sensitive to.
// The most units of a piece.
constexpr std::size_t longestPiece = 9;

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
    static const std::vector<std::u16string> dictionary = [] {
        std::vector<std::u16string> words = {u""};
        for (std::int32_t domain = 1; domain <= lastDomain; ++domain) {
            words.push_back(catalogueNames[domain]);
        }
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

class CByteReader {
public:
    CByteReader(const std::uint8_t* data, std::size_t size) : data(data), size(size) {}

    bool AtEnd() const { return position >= size; }

    std::uint8_t ReadByte() { return position < size ? data[position++] : 0; }

    bool ReadBool() { return (ReadByte() & 1) != 0; }

    std::int32_t ReadInt32()
    {
        const std::uint8_t selector = ReadByte();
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

    double ReadDouble()
    {
        const std::uint8_t selector = ReadByte();
        const std::vector<double>& counts = BoundaryCounts();
        if (selector < counts.size()) {
            return counts[selector];
        }
        if (selector < 0xC0) {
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

    std::u16string ReadText()
    {
        const std::uint8_t head = ReadByte();
        const unsigned count = head & 0x3F;
        // Each text is given its room at once: allocations cost the most of
        // what the fuzzer does beside the library.
        std::u16string text;
        switch (head >> 6) {
        case 0:
            text.reserve(count);
            for (unsigned i = 0; i < count; ++i) {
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
            for (unsigned i = 0; i < repeats && text.size() < maxRepeatedLength; ++i) {
                text += pattern;
            }
            break;
        }
        default:
            text = Dictionary()[count % Dictionary().size()];
            break;
        }
        return text;
    }

    CDateTimeValues ReadDateTime()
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

private:
    std::u16string ReadPieces(unsigned count)
    {
        const std::vector<std::u16string>& pieces = Pieces();
        std::u16string text;
        text.reserve(count * longestPiece);
        for (unsigned i = 0; i < count; ++i) {
            text += pieces[ReadByte() % pieces.size()];
        }
        return text;
    }

    const std::uint8_t* data;
    std::size_t size;
    std::size_t position = 0;
};

// ---- The model of one metrics object

struct CMetricModel {
    bool useExceptions = false;
    std::int32_t domain = 0;
    std::u16string system;
    std::u16string instance;
    std::u16string context;
    std::u16string dateTime;
    std::u16string groupContact;
    std::u16string hostName;
    std::u16string worker;
    double countValue = 0.0;
    std::int32_t timeUnit = CVXMetricsw::TIME_UNIT_SECONDS;
    bool marked = false;
    std::map<std::u16string, std::u16string> dataPairs; // ordered by code unit

    void AddDataPair(const std::u16string& key, const std::u16string& value)
    {
        const std::u16string storedKey = Cut(key, maxKeyLength);
        dataPairs[storedKey] = Cut(value, IsAttributeKey(storedKey) ? maxAttributeValueLength : maxValueLength);
    }

    void RemoveDataPair(const std::u16string& key) { dataPairs.erase(Cut(key, maxKeyLength)); }
};

// Everything a constructor or one-shot send may take; each form uses part.
struct CMetricArguments {
    std::int32_t domain = 0;
    std::u16string system;
    std::u16string instance;
    std::u16string context;
    std::u16string groupContact;
    std::u16string hostName;
    std::u16string worker;
    std::u16string dateTimeText;
    CDateTimeValues dateTimeValue;
    double countValue = 0.0;
    bool useExceptions = false;

    DomainType Domain() const { return static_cast<DomainType>(domain); }

    // The model of an object made from these arguments: texts whole, the
    // date-time as given (`dateTime`), host name and worker only if taken.
    CMetricModel Model(const std::u16string& dateTime, bool withHostAndWorker) const
    {
        CMetricModel model;
        model.useExceptions = useExceptions;
        model.domain = domain;
        model.system = system;
        model.instance = instance;
        model.context = context;
        model.groupContact = groupContact;
        model.dateTime = dateTime;
        model.countValue = countValue;
        if (withHostAndWorker) {
            model.hostName = hostName;
            model.worker = worker;
        }
        return model;
    }
};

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

// ---- Reading a handed-over document back

std::string Name(const xmlNode* node) { return reinterpret_cast<const char*>(node->name); }

std::string NamespaceOf(const xmlNode* node)
{
    return node->ns != nullptr && node->ns->href != nullptr ? reinterpret_cast<const char*>(node->ns->href) : "";
}

// libxml2, which knows nothing of the library, must take the document as
// well-formed XML with the envelope at its root.
// It reads the UTF-16 units themselves, so that no conversion of the
// library's stands between the document and the parser.
void RequireWellFormed(const std::u16string& document)
{
    const std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> doc(
        xmlReadMemory(reinterpret_cast<const char*>(document.data()), static_cast<int>(document.size() * 2),
                      "metric.xml", __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? "UTF-16BE" : "UTF-16LE", XML_PARSE_NONET),
        &xmlFreeDoc);
    REQUIRE(doc != nullptr, "libxml2 does not parse a handed-over document: " + Utf8(document));
    const xmlNode* root = xmlDocGetRootElement(doc.get());
    REQUIRE(root != nullptr && Name(root) == "Operations" && NamespaceOf(root) == envelopeNamespace,
            "document without the envelope at its root: " + Utf8(document));
}

// The library's own reader must take every document the library writes.
MetricDocumentFields ReadBack(const std::u16string& document)
{
    try {
        return ReadMetricDocument(document);
    } catch (const std::invalid_argument& refused) {
        Fail(std::string("the reader refuses a handed-over document: ") + refused.what() + ": " + Utf8(document));
    }
}

// And refuse a document cut short, saying where it ends. The cuts fall where
// the document's own contents say, so that they reach into every kind of text.
void RequireCutsRefused(const std::u16string& document)
{
    std::size_t spread = document.size();
    for (const char16_t unit : document) {
        spread = spread * 31 + unit;
    }
    for (std::size_t i = 0; i < 4; ++i) {
        const std::size_t length = i == 0 ? document.size() - 1 : (spread >> (i * 12)) % document.size();
        std::string refusal = "(read)";
        try {
            ReadMetricDocument(document.substr(0, length));
        } catch (const std::invalid_argument& refused) {
            refusal = refused.what();
        }
        const std::string expected = length == 0 ? "metric document: it is empty"
                                                 : "metric document: cut short at offset " + std::to_string(length);
        REQUIRE(refusal.compare(0, expected.size(), expected) == 0,
                "the document cut at " + std::to_string(length) + " gives " + Quoted(refusal) + ": " +
                    Utf8(document));
    }
}

// Compares the document with the metric the model says was sent.
// Reads the document back and compares it with the metric the model says was
// sent; `clockText` is the date-time the clock gave, for a metric without one.
void RequireReadsBackAs(const std::u16string& document, const CMetricModel& expected, bool sendsElapsedTime,
                        const std::u16string& clockText)
{
    const MetricDocumentFields fields = ReadBack(document);
    const auto text = [&](const std::string& name, const std::u16string& got, const std::u16string& wanted) {
        REQUIRE(SameText(got, wanted),
                name + " reads back as " + Quoted(Utf8(got)) + ", was set to " + Quoted(Utf8(wanted)));
    };

    text("DOMAIN", fields.domain, CatalogueName(expected.domain));
    text("SYSTEM", fields.system, expected.system);
    text("INSTANCE", fields.instance, expected.instance);
    text("METRIC_CONTEXT", fields.context, expected.context);
    if (expected.dateTime.empty()) {
        const std::string dateTime = Utf8(fields.dateTime);
        REQUIRE(IsClockDateTime(dateTime), "METRIC_DATETIME from the clock reads " + Quoted(dateTime));
        text("METRIC_DATETIME from the clock", fields.dateTime, clockText);
    } else {
        text("METRIC_DATETIME", fields.dateTime, expected.dateTime);
    }
    text("GROUP_CONTACT", fields.groupContact, expected.groupContact);
    const std::string count = Utf8(fields.countValue);
    if (sendsElapsedTime) {
        REQUIRE(IsStorableCount(count), "COUNT_VALUE of a time reads " + Quoted(count));
    } else {
        REQUIRE(count == CountText(expected.countValue),
                "COUNT_VALUE reads " + Quoted(count) + ", expected " + Quoted(CountText(expected.countValue)));
    }
    // Absent optional elements read back as empty texts.
    text("HOSTNAME", fields.hostName, expected.hostName);
    text("WORKER", fields.worker, expected.worker);
    REQUIRE(fields.dataPairs.size() == expected.dataPairs.size(),
            std::to_string(fields.dataPairs.size()) + " data pairs read back, " +
                std::to_string(expected.dataPairs.size()) + " were set");
    std::size_t index = 0;
    for (const auto& [key, value] : expected.dataPairs) {
        const auto& [gotKey, gotValue] = fields.dataPairs[index++];
        REQUIRE(SameText(gotKey, key),
                "data pair " + Quoted(Utf8(gotKey)) + " where " + Quoted(Utf8(key)) + " belongs");
        text(Utf8(key), gotValue, value);
    }
}

// Checks a handed-over document: what depends on the document alone once per
// distinct document, its reading against the metric once per distinct pair.
void CheckDocument(const std::u16string& document, const CMetricModel& expected, bool sendsElapsedTime)
{
    const CCheckedTexts::CKey documentKey = CTextHash().Add(document).Key();
    if (checkedDocuments.Find(documentKey) == nullptr) {
        // A surrogate without its partner becomes U+FFFD on the way to UTF-8
        // and could then compare equal; no document may hold one.
        REQUIRE(IsWellFormedUtf16(document), "document holds a lone surrogate");
        // Line breaks in texts are written as references, so that a document
        // is one line wherever it is read line by line.
        REQUIRE(document.find_first_of(u"\r\n") == std::u16string::npos, "document spans more than one line");
        RequireWellFormed(document);
        RequireCutsRefused(document);
        checkedDocuments.Add(documentKey, true);
    }
    const std::u16string clockText = expected.dateTime.empty() ? fuzzerClock.LocalTimeText() : std::u16string();
    CTextHash reading;
    reading.Add(documentKey.first).Add(documentKey.second).Add(documentKey.length);
    reading.Add(static_cast<std::uint32_t>(expected.domain)).Add(expected.system).Add(expected.instance);
    reading.Add(expected.context).Add(expected.dateTime).Add(clockText).Add(expected.groupContact);
    reading.Add(expected.hostName).Add(expected.worker).Add(sendsElapsedTime ? 1 : 0);
    if (!sendsElapsedTime) {
        std::uint64_t countBits = 0;
        std::memcpy(&countBits, &expected.countValue, sizeof countBits);
        reading.Add(countBits);
    }
    reading.Add(expected.dataPairs.size());
    for (const auto& [key, value] : expected.dataPairs) {
        reading.Add(key).Add(value);
    }
    const CCheckedTexts::CKey readingKey = reading.Key();
    if (checkedReadings.Find(readingKey) == nullptr) {
        RequireReadsBackAs(document, expected, sendsElapsedTime, clockText);
        checkedReadings.Add(readingKey, true);
    }
}

// ---- Sends

// The elements a document writes for the metric itself, optional ones
// included. A data pair under one of these names would be a second such
// element; names compare exactly, as in XML.
bool IsMetricElementName(const std::u16string& key)
{
    for (const char16_t* name : {u"METRIC_COLLECTION", u"DOMAIN", u"SYSTEM", u"INSTANCE", u"METRIC_CONTEXT",
                                 u"METRIC_DATETIME", u"GROUP_CONTACT", u"COUNT_VALUE", u"HOSTNAME", u"WORKER"}) {
        if (SameText(key, name)) {
            return true;
        }
    }
    return false;
}

// Whether the metric is complete, holds only texts XML can carry and keys
// that work as element names of their own, and has a count the store takes.
bool IsSendable(const CMetricModel& metric, bool sendsElapsedTime)
{
    if (CatalogueName(metric.domain).empty() || metric.system.empty() || metric.instance.empty() ||
        metric.context.empty() || metric.groupContact.empty()) {
        return false;
    }
    for (const std::u16string* text : {&metric.system, &metric.instance, &metric.context, &metric.dateTime,
                                       &metric.groupContact, &metric.hostName, &metric.worker}) {
        if (!IsXmlText(*text)) {
            return false;
        }
    }
    for (const auto& [key, value] : metric.dataPairs) {
        if (!IsElementName(key) || IsMetricElementName(key) || !IsXmlText(value)) {
            return false;
        }
    }
    if (sendsElapsedTime) {
        return metric.marked;
    }
    return std::isfinite(metric.countValue) && IsStorableCount(CountText(metric.countValue));
}

struct COutcome {
    bool succeeded = false;
    std::u16string reason;
};

std::u16string Widened(const char* text)
{
    std::u16string wide;
    for (const char* c = text; c != nullptr && *c != '\0'; ++c) {
        wide += static_cast<char16_t>(static_cast<unsigned char>(*c));
    }
    return wide;
}

// Runs a send under `useExceptions`: a failure must come back as a result
// under the absorbing policy and as an exception under the rethrowing one.
template <typename Send>
COutcome RunSend(bool useExceptions, Send&& send)
{
    try {
        const SendMetricsResultw result = send();
        if (result.succeeded) {
            REQUIRE(result.errorMessage.empty(),
                    "a successful send gave the error message " + Quoted(Utf8(result.errorMessage)));
        } else {
            REQUIRE(!useExceptions, "a failed send under the rethrowing policy returned instead of throwing: " +
                                        Quoted(Utf8(result.errorMessage)));
        }
        return COutcome{result.succeeded, result.errorMessage};
    } catch (const CVXExceptionw& failure) {
        REQUIRE(useExceptions, "CVXExceptionw escaped a send under the absorbing policy: " +
                                   Quoted(Utf8(failure.GetMessage())));
        return COutcome{false, failure.GetMessage()};
    } catch (const std::exception& failure) {
        REQUIRE(useExceptions, std::string("exception escaped a send under the absorbing policy: ") + failure.what());
        return COutcome{false, Widened(failure.what())};
    } catch (...) {
        Fail("a send threw something that is not a std::exception");
    }
}

// Runs one send of `expected` and checks its outcome and what it handed over.
template <typename Send>
void CheckSend(const CMetricModel& expected, bool useExceptions, bool sendsElapsedTime, Send&& send)
{
    // What was handed over since the last send was handed over outside one.
    REQUIRE(messaging::TakeSentMessages().empty(), "something was handed over outside a send");
    const bool sendable = IsSendable(expected, sendsElapsedTime);
    const COutcome outcome = RunSend(useExceptions, send);
    const std::vector<messaging::SentMessage> sent = messaging::TakeSentMessages();
    if (!outcome.succeeded) {
        REQUIRE(!outcome.reason.empty(), "a failed send gave no reason");
        REQUIRE(sent.empty(), "a failed send handed a message over: " + Quoted(Utf8(outcome.reason)));
        REQUIRE(!sendable, "a sendable metric was refused: " + Quoted(Utf8(outcome.reason)));
        return;
    }
    REQUIRE(sent.size() == 1, "a successful send handed over " + std::to_string(sent.size()) + " messages");
    const messaging::SentMessage& message = sent.front();
    REQUIRE(SameText(message.destination, metricsDestination), "message to " + Quoted(Utf8(message.destination)));
    REQUIRE(message.replyAddress.empty(), "message with reply address " + Quoted(Utf8(message.replyAddress)));
    REQUIRE(sendable, "a metric that cannot be sent was handed over: " + Utf8(message.contents));
    CheckDocument(message.contents, expected, sendsElapsedTime);
}

// ---- Operations

enum Operation : std::uint8_t {
    construct,
    setSystem,
    setInstance,
    setContext,
    setGroupContact,
    setHostName,
    setWorker,
    setDateTimeText,
    setDateTimeValue,
    setDomain,
    setCountValue,
    setTimeUnit,
    setUseExceptions,
    addDataPair,
    removeDataPair,
    removeAllDataPairs,
    mark,
    sendMetricsValue,
    sendMetricsTime,
    copyConstruct,
    assign,
    sendOneShot,
    getElapsedTime,
    convertDomain,
    operationCount
};

// Runs an operation that has no failure on a valid object: nothing may escape
// it under either policy.
template <typename Call>
void Quietly(const char* name, Call&& call)
{
    try {
        call();
    } catch (const std::exception& failure) {
        Fail(std::string(name) + " threw: " + failure.what());
    } catch (...) {
        Fail(std::string(name) + " threw");
    }
}

struct CSlot {
    std::unique_ptr<CVXMetricsw> object = std::make_unique<CVXMetricsw>(false);
    CMetricModel model;
};

class CSession {
public:
    explicit CSession(CByteReader& input) : input(input) {}

    // Every slot's getters are checked before the first step and after the
    // last. A step changes the slot it acts on, which is checked after it;
    // after a copy or an assignment every slot is. Objects are independent,
    // so another slot changes only by a fault, and a slot is checked again
    // before a step acts on it unless it was checked after the step before:
    // whatever a fault changed is seen before anything can send, copy, change
    // or destroy it, or at the end. A send thus finds its slot checked in the
    // state it sends.
    // What is handed over outside a send is found before the next send
    // (CheckSend) or at the end.
    void Run()
    {
        fuzzerClock.SetStep(0);
        CheckEverySlot();
        unsigned checked = everySlot; // the slots checked since the last step
        for (int step = 0; step < maxSteps && !input.AtEnd(); ++step) {
            fuzzerClock.SetStep(step);
            const std::uint8_t operation = input.ReadByte() % operationCount;
            const int index = input.ReadByte() % slotCount;
            if ((checked & (1u << index)) == 0) {
                CheckSlot(index);
            }
            Step(operation, slots[index]);
            if (operation == copyConstruct || operation == assign) {
                CheckEverySlot();
                checked = everySlot;
            } else {
                CheckSlot(index);
                checked = 1u << index;
            }
        }
        CheckEverySlot();
        REQUIRE(messaging::TakeSentMessages().empty(), "something was handed over outside a send");
    }

private:
    static constexpr unsigned everySlot = (1u << slotCount) - 1;

    void CheckSlot(int index) const { CheckGetters(*slots[index].object, slots[index].model); }

    void CheckEverySlot() const
    {
        for (const CSlot& slot : slots) {
            CheckGetters(*slot.object, slot.model);
        }
    }

    void Step(std::uint8_t operation, CSlot& slot)
    {
        CVXMetricsw& object = *slot.object;
        CMetricModel& model = slot.model;
        switch (operation) {
        case construct:
            Construct(slot);
            break;
        case setSystem: {
            const std::u16string text = input.ReadText();
            Quietly("SetSystem", [&] { object.SetSystem(text); });
            model.system = Cut(text, maxSystemLength);
            break;
        }
        case setInstance: {
            const std::u16string text = input.ReadText();
            Quietly("SetInstance", [&] { object.SetInstance(text); });
            model.instance = Cut(text, maxInstanceLength);
            break;
        }
        case setContext: {
            const std::u16string text = input.ReadText();
            Quietly("SetContext", [&] { object.SetContext(text); });
            model.context = Cut(text, maxContextLength);
            break;
        }
        case setGroupContact: {
            const std::u16string text = input.ReadText();
            Quietly("SetGroupContact", [&] { object.SetGroupContact(text); });
            model.groupContact = Cut(text, maxGroupContactLength);
            break;
        }
        case setHostName: {
            const std::u16string text = input.ReadText();
            Quietly("SetHostName", [&] { object.SetHostName(text); });
            model.hostName = Cut(text, maxHostNameLength);
            break;
        }
        case setWorker: {
            const std::u16string text = input.ReadText();
            Quietly("SetWorker", [&] { object.SetWorker(text); });
            model.worker = Cut(text, maxWorkerLength);
            break;
        }
        case setDateTimeText: {
            const std::u16string text = input.ReadText();
            Quietly("SetDateTime(text)", [&] { object.SetDateTime(text); });
            model.dateTime = text;
            break;
        }
        case setDateTimeValue: {
            const CDateTimeValues values = input.ReadDateTime();
            Quietly("SetDateTime(CVXDateTimew)", [&] { object.SetDateTime(values.Make()); });
            model.dateTime = values.Text();
            break;
        }
        case setDomain: {
            const std::int32_t domain = input.ReadInt32();
            Quietly("SetDomain", [&] { object.SetDomain(static_cast<DomainType>(domain)); });
            model.domain = domain;
            break;
        }
        case setCountValue: {
            const double count = input.ReadDouble();
            Quietly("SetCountValue", [&] { object.SetCountValue(count); });
            model.countValue = count;
            break;
        }
        case setTimeUnit: {
            const std::int32_t unit = input.ReadInt32();
            Quietly("SetTimeUnit", [&] { object.SetTimeUnit(static_cast<TimeUnitType>(unit)); });
            model.timeUnit = unit;
            break;
        }
        case setUseExceptions: {
            const bool useExceptions = input.ReadBool();
            Quietly("SetUseExceptions", [&] { object.SetUseExceptions(useExceptions); });
            model.useExceptions = useExceptions;
            break;
        }
        case addDataPair: {
            const std::u16string key = input.ReadText();
            const std::u16string value = input.ReadText();
            Quietly("AddDataPair", [&] { object.AddDataPair(key, value); });
            model.AddDataPair(key, value);
            break;
        }
        case removeDataPair: {
            const std::u16string key = input.ReadText();
            Quietly("RemoveDataPair", [&] { object.RemoveDataPair(key); });
            model.RemoveDataPair(key);
            break;
        }
        case removeAllDataPairs:
            Quietly("RemoveAllDataPairs", [&] { object.RemoveAllDataPairs(); });
            model.dataPairs.clear();
            break;
        case mark:
            Quietly("Mark", [&] { object.Mark(); });
            model.marked = true;
            break;
        case sendMetricsValue:
            CheckSend(model, model.useExceptions, false, [&] { return object.SendMetricsValue(); });
            break;
        case sendMetricsTime:
            CheckSend(model, model.useExceptions, true, [&] { return object.SendMetricsTime(); });
            break;
        case copyConstruct: {
            const CSlot& source = slots[input.ReadByte() % slotCount];
            std::unique_ptr<CVXMetricsw> copy;
            Quietly("copy constructor", [&] { copy = std::make_unique<CVXMetricsw>(*source.object); });
            slot.model = source.model;
            slot.object = std::move(copy);
            break;
        }
        case assign: {
            const CSlot& source = slots[input.ReadByte() % slotCount];
            Quietly("assignment", [&] { object = *source.object; });
            slot.model = source.model;
            break;
        }
        case sendOneShot:
            SendOneShot();
            break;
        case getElapsedTime:
            GetElapsedTime(object, model);
            break;
        case convertDomain:
            ConvertDomain(object, model);
            break;
        default:
            break;
        }
    }

    void Construct(CSlot& slot)
    {
        const std::uint8_t form = input.ReadByte() % 9;
        const CMetricArguments a = ReadArguments(input);
        const DomainType d = a.Domain();
        const CVXDateTimew dateTime = a.dateTimeValue.Make();
        const std::u16string dateTimeValueText = a.dateTimeValue.Text();
        std::unique_ptr<CVXMetricsw> made;
        CMetricModel model;
        Quietly("constructor", [&] {
            switch (form) {
            case 0:
                made = std::make_unique<CVXMetricsw>(a.useExceptions);
                model.useExceptions = a.useExceptions;
                break;
            case 1:
                made = std::make_unique<CVXMetricsw>(d, a.system, a.instance, a.context, a.groupContact,
                                                     a.countValue, a.useExceptions);
                model = a.Model(u"", false);
                break;
            case 2:
                made = std::make_unique<CVXMetricsw>(d, a.system, a.instance, a.context, a.groupContact,
                                                     a.countValue, a.dateTimeText, a.useExceptions);
                model = a.Model(a.dateTimeText, false);
                break;
            case 3:
                made = std::make_unique<CVXMetricsw>(d, a.system, a.instance, a.context, a.groupContact,
                                                     a.countValue, dateTime, a.useExceptions);
                model = a.Model(dateTimeValueText, false);
                break;
            case 4:
                made = std::make_unique<CVXMetricsw>(d, a.system, a.instance, a.context, a.groupContact,
                                                     a.hostName, a.worker, a.countValue, a.useExceptions);
                model = a.Model(u"", true);
                break;
            case 5:
                made = std::make_unique<CVXMetricsw>(d, a.system, a.instance, a.context, a.groupContact,
                                                     a.hostName, a.worker, a.countValue, a.dateTimeText,
                                                     a.useExceptions);
                model = a.Model(a.dateTimeText, true);
                break;
            case 6:
                made = std::make_unique<CVXMetricsw>(d, a.system, a.instance, a.context, a.groupContact,
                                                     a.hostName, a.worker, a.countValue, dateTime, a.useExceptions);
                model = a.Model(dateTimeValueText, true);
                break;
            case 7:
                made = std::make_unique<CVXMetricsw>(d, a.system, a.instance, a.context, a.dateTimeText,
                                                     a.countValue, a.groupContact, a.hostName, a.worker,
                                                     a.useExceptions);
                model = a.Model(a.dateTimeText, true);
                break;
            default:
                made = std::make_unique<CVXMetricsw>(d, a.system, a.instance, a.context, dateTime, a.countValue,
                                                     a.groupContact, a.hostName, a.worker, a.useExceptions);
                model = a.Model(dateTimeValueText, true);
                break;
            }
        });
        slot.object = std::move(made);
        slot.model = model;
    }

    void SendOneShot()
    {
        const std::uint8_t form = input.ReadByte() % 6;
        const CMetricArguments a = ReadArguments(input);
        const DomainType d = a.Domain();
        const CVXDateTimew dateTime = a.dateTimeValue.Make();
        switch (form) {
        case 0:
            CheckSend(a.Model(a.dateTimeText, true), a.useExceptions, false, [&] {
                return CVXMetricsw::SendMetrics(d, a.system, a.instance, a.context, a.groupContact, a.hostName,
                                                a.worker, a.countValue, a.dateTimeText, a.useExceptions);
            });
            break;
        case 1:
            CheckSend(a.Model(a.dateTimeValue.Text(), true), a.useExceptions, false, [&] {
                return CVXMetricsw::SendMetrics(d, a.system, a.instance, a.context, a.groupContact, a.hostName,
                                                a.worker, a.countValue, dateTime, a.useExceptions);
            });
            break;
        case 2:
            CheckSend(a.Model(u"", true), a.useExceptions, false, [&] {
                return CVXMetricsw::SendMetrics(d, a.system, a.instance, a.context, a.groupContact, a.hostName,
                                                a.worker, a.countValue, a.useExceptions);
            });
            break;
        case 3:
            CheckSend(a.Model(a.dateTimeText, true), a.useExceptions, false, [&] {
                return CVXMetricsw::SendMetrics(d, a.system, a.instance, a.context, a.dateTimeText, a.countValue,
                                                a.groupContact, a.hostName, a.worker, a.useExceptions);
            });
            break;
        case 4:
            CheckSend(a.Model(u"", false), a.useExceptions, false, [&] {
                return CVXMetricsw::SendMetrics(d, a.system, a.instance, a.context, a.groupContact, a.countValue,
                                                a.useExceptions);
            });
            break;
        default:
            CheckSend(a.Model(a.dateTimeValue.Text(), true), a.useExceptions, false, [&] {
                return CVXMetricsw::SendMetrics(d, a.system, a.instance, a.context, dateTime, a.countValue,
                                                a.groupContact, a.hostName, a.worker, a.useExceptions);
            });
            break;
        }
    }

    // Before Mark() the elapsed time fails: an exception under the rethrowing
    // policy, 0 under the absorbing one.
    static void GetElapsedTime(const CVXMetricsw& object, const CMetricModel& model)
    {
        try {
            const double elapsed = object.GetElapsedTime();
            if (model.marked) {
                REQUIRE(std::isfinite(elapsed) && elapsed >= 0.0, "GetElapsedTime gave " + std::to_string(elapsed));
            } else {
                REQUIRE(!model.useExceptions, "GetElapsedTime before Mark() did not throw");
                REQUIRE(elapsed == 0.0, "GetElapsedTime before Mark() gave " + std::to_string(elapsed));
            }
        } catch (const CVXExceptionw& failure) {
            REQUIRE(model.useExceptions && !model.marked,
                    "GetElapsedTime threw " + Quoted(Utf8(failure.GetMessage())));
            REQUIRE(!failure.GetMessage().empty(), "GetElapsedTime threw without a message");
        } catch (...) {
            Fail("GetElapsedTime threw something other than CVXExceptionw");
        }
    }

    void ConvertDomain(CVXMetricsw& object, const CMetricModel& model)
    {
        const std::int32_t domain = input.ReadInt32();
        const std::u16string name = input.ReadText();
        const std::u16string wantedName = CatalogueName(domain);
        try {
            const std::u16string got = object.GetDomainName(static_cast<DomainType>(domain));
            REQUIRE(!wantedName.empty() || !model.useExceptions, "GetDomainName of a value outside did not throw");
            REQUIRE(SameText(got, wantedName),
                    "GetDomainName(" + std::to_string(domain) + ") gave " + Quoted(Utf8(got)));
        } catch (const CVXExceptionw& failure) {
            REQUIRE(wantedName.empty() && model.useExceptions,
                    "GetDomainName threw " + Quoted(Utf8(failure.GetMessage())));
        } catch (...) {
            Fail("GetDomainName threw something other than CVXExceptionw");
        }
        const std::int32_t wantedValue = CatalogueValue(name);
        try {
            const std::int32_t got = object.GetDomainFromName(name);
            REQUIRE(wantedValue != 0 || !model.useExceptions, "GetDomainFromName of an unknown name did not throw");
            REQUIRE(got == wantedValue, "GetDomainFromName(" + Quoted(Utf8(name)) + ") gave " + std::to_string(got));
        } catch (const CVXExceptionw& failure) {
            REQUIRE(wantedValue == 0 && model.useExceptions,
                    "GetDomainFromName threw " + Quoted(Utf8(failure.GetMessage())));
        } catch (...) {
            Fail("GetDomainFromName threw something other than CVXExceptionw");
        }
    }

    static void CheckText(const char* getter, const std::u16string& got, const std::u16string& wanted)
    {
        REQUIRE(SameText(got, wanted), std::string(getter) + " gives " + Quoted(Utf8(got)) + ", expected " +
                                   Quoted(Utf8(wanted)) + " (" + std::to_string(got.size()) + " vs " +
                                   std::to_string(wanted.size()) + " units)");
    }

    static void CheckGetters(const CVXMetricsw& object, const CMetricModel& model)
    {
        Quietly("a getter", [&] {
            REQUIRE(object.IsUsingExceptions() == model.useExceptions, "IsUsingExceptions differs");
            REQUIRE(static_cast<std::int32_t>(object.GetDomain()) == model.domain,
                    "GetDomain gives " + std::to_string(object.GetDomain()) + ", expected " +
                        std::to_string(model.domain));
            CheckText("GetSystem", object.GetSystem(), model.system);
            CheckText("GetInstance", object.GetInstance(), model.instance);
            CheckText("GetContext", object.GetContext(), model.context);
            CheckText("GetDateTime", object.GetDateTime(), model.dateTime);
            CheckText("GetGroupContact", object.GetGroupContact(), model.groupContact);
            CheckText("GetHostName", object.GetHostName(), model.hostName);
            CheckText("GetWorker", object.GetWorker(), model.worker);
            const double count = object.GetCountValue();
            REQUIRE((std::isnan(count) && std::isnan(model.countValue)) ||
                        std::memcmp(&count, &model.countValue, sizeof count) == 0,
                    "GetCountValue gives " + CountText(count) + ", expected " + CountText(model.countValue));
            REQUIRE(static_cast<std::int32_t>(object.GetTimeUnit()) == model.timeUnit,
                    "GetTimeUnit gives " + std::to_string(object.GetTimeUnit()));
        });
    }

    CByteReader& input;
    CSlot slots[slotCount];
};

} // namespace
} // namespace qel

// --- Block-wise text rules against their per-unit references ---------------
// The input's bytes read as UTF-16 units (and from its second byte on, so
// that both pairings of bytes are tried): the block-wise XML character check
// and escaper must agree with the per-unit ones exactly.
namespace {

void CheckBlockWiseTextRules(const std::uint8_t* data, std::size_t size)
{
    for (std::size_t start = 0; start < 2 && start < size; ++start) {
        std::u16string text((size - start) / 2, u'\0');
        for (std::size_t i = 0; i < text.size(); ++i) {
            text[i] = static_cast<char16_t>(data[start + 2 * i] | (data[start + 2 * i + 1] << 8));
        }
        if (qel::HasNonXmlCharacter(text) != qel::testing::HasNonXmlCharacterPerUnit(text)) {
            std::fprintf(stderr, "block-wise XML character check differs from the per-unit one\n");
            __builtin_trap();
        }
        std::vector<char16_t> blockWise(qel::EscapedBound(text) + qel::escapeSlackUnits);
        std::vector<char16_t> perUnit(qel::EscapedBound(text) + 1);
        const std::size_t blockLength =
            static_cast<std::size_t>(qel::WriteEscaped(blockWise.data(), text) - blockWise.data());
        const std::size_t perUnitLength =
            static_cast<std::size_t>(qel::testing::WriteEscapedPerUnit(perUnit.data(), text) - perUnit.data());
        bool same = blockLength == perUnitLength;
        for (std::size_t i = 0; same && i < blockLength; ++i) {
            same = blockWise[i] == perUnit[i];
        }
        if (!same) {
            std::fprintf(stderr, "block-wise escaping differs from the per-unit one\n");
            __builtin_trap();
        }
    }
}

} // namespace
// ----------------------------------------------------------------------------

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    xmlInitParser();
    qel::platform::SetClock(&qel::fuzzerClock);
    qel::messaging::UseTransport("memory:");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    qel::messaging::TakeSentMessages(); // nothing is left from an earlier input
    CheckBlockWiseTextRules(data, size);
    qel::CByteReader input(data, size);
    qel::CSession session(input);
    session.Run();
    return 0;
}
