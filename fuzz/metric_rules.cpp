#include "metric_rules.h"

#include "failure.h"

#include <cstdio>
#include <string_view>

namespace qel::fuzzing {

namespace {

// The domain catalogue, indexed by value.
constexpr const char16_t* catalogueNames[] = {
    nullptr,    u"BACKEND",  u"CPAT",      u"DATABASE",       u"FACILITIES", u"FRONTEND",
    u"VESK",    u"ZOB",      u"ZOC",       u"ZOD",            u"ZOF",        u"NETWORK",
    u"NT",      u"SAP",      u"TECH",      u"UNIX",           u"UPTIME",     u"VMS",
    u"ORNEL",   u"TREVALLE", u"QUARNETTO", u"TECH_PELANGKOR", u"KOTABERU",   u"PELANGKOR",
};

// Calls `visit` with each code point; false if a surrogate has no partner.
template <typename Visit>
bool ForEachCodePoint(const std::u16string& text, Visit&& visit)
{
    // Through the units themselves: the checked operator[] of a debug
    // standard library costs more than the rule.
    const char16_t* units = text.data();
    const std::size_t size = text.size();
    for (std::size_t i = 0; i < size; ++i) {
        const char16_t unit = units[i];
        char32_t codePoint = unit;
        if (IsHighSurrogate(unit) && i + 1 < size && IsLowSurrogate(units[i + 1])) {
            codePoint = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (units[i + 1] - 0xDC00);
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

} // namespace

bool IsWellFormedUtf16(const std::u16string& text, bool& holdsLineBreak)
{
    holdsLineBreak = false;
    return ForEachCodePoint(text, [&](char32_t c) {
        holdsLineBreak = holdsLineBreak || c == U'\n' || c == U'\r';
        return true;
    });
}

// Every character is one XML 1.0 can carry (the Char production).
bool IsXmlText(const std::u16string& text)
{
    return ForEachCodePoint(text, [](char32_t c) {
        return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
               (c >= 0x10000 && c <= 0x10FFFF);
    });
}


// The leading units of `text` within `limit`, one fewer where the cut would
// separate a surrogate pair.
std::size_t CutLength(const std::u16string& text, std::size_t limit)
{
    if (text.size() <= limit) {
        return text.size();
    }
    std::size_t length = limit;
    if (length > 0 && IsHighSurrogate(text[length - 1]) && IsLowSurrogate(text[length])) {
        --length;
    }
    return length;
}

std::u16string Cut(const std::u16string& text, std::size_t limit) { return text.substr(0, CutLength(text, limit)); }

void AssignCut(std::u16string& to, const std::u16string& text, std::size_t limit)
{
    to.assign(text, 0, CutLength(text, limit));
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

} // namespace qel::fuzzing
