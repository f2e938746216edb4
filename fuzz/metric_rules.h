// What the fuzzer's model holds the library to, written from XML 1.0 and the
// documented limits: which texts XML can carry, where setters cut, the domain
// catalogue, how a count and a clock date-time are written.
#ifndef VXMETRICS_FUZZ_METRIC_RULES_H
#define VXMETRICS_FUZZ_METRIC_RULES_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace qel::fuzzing {

inline const std::u16string metricsDestination = u"QEL/MFG/BACKEND/METRICS/MSG";
inline const char* const envelopeNamespace = "http://statvault.qel/OPV";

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

constexpr std::int32_t lastDomain = 23;

constexpr bool IsCatalogueValue(std::int32_t domain) { return domain >= 1 && domain <= lastDomain; }
// The catalogue name of `domain`, empty outside the catalogue.
std::u16string CatalogueName(std::int32_t domain);
// The value of a catalogue name, 0 for a name outside it.
std::int32_t CatalogueValue(const std::u16string& name);

constexpr bool IsHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
constexpr bool IsLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// No surrogate without its partner; and, from the same pass, whether `text`
// holds a line feed or a carriage return.
bool IsWellFormedUtf16(const std::u16string& text, bool& holdsLineBreak);
// Every character is one XML 1.0 can carry (the Char production).
bool IsXmlText(const std::u16string& text);

// The leading units of `text` within `limit`, one fewer where the cut would
// separate a surrogate pair.
std::size_t CutLength(const std::u16string& text, std::size_t limit);
std::u16string Cut(const std::u16string& text, std::size_t limit);
// Sets `to` to the cut text, in the room it has.
void AssignCut(std::u16string& to, const std::u16string& text, std::size_t limit);

// ATTR_1 to ATTR_7, whose values are kept shorter.
bool IsAttributeKey(const std::u16string& key);

// The elements a document writes for the metric itself, optional ones
// included. A data pair under one of these names would be a second such
// element; names compare exactly, as in XML.
bool IsMetricElementName(const std::u16string& key);

// The count as the document writes it: fixed notation, three decimals.
std::string CountText(double count);
// The store takes counts from -99,999,999,999,999.999 to 999,999,999.999.
bool IsStorableCount(const std::string& text);
// "MM/DD/YYYY hh:mm:ss:mmm" with calendar values in range.
bool IsClockDateTime(const std::string& text);

} // namespace qel::fuzzing

#endif
