#include "reader_oracle.h"

#include "failure.h"
#include "metric_rules.h"
#include "work_timing.h"

#include <qel/metricreader.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>
#endif
#endif
#ifndef ASAN_POISON_MEMORY_REGION
#define ASAN_POISON_MEMORY_REGION(start, bytes) ((void)(start), (void)(bytes))
#define ASAN_UNPOISON_MEMORY_REGION(start, bytes) ((void)(start), (void)(bytes))
#endif

namespace qel::fuzzing {

namespace {

// The library's own reader must take every document the library writes.
MetricDocumentFields ReadBack(const std::u16string& document)
{
    try {
        return ReadMetricDocument(document);
    } catch (const std::invalid_argument& refused) {
        Fail(std::string("the reader refuses a handed-over document: ") + refused.what() + ": " + Utf8(document));
    }
}

// Marks the room of `text` past its end and its terminator as not to be
// touched, for as long as this lives: a read past the end of the text is then
// a read into poisoned memory, found by AddressSanitizer as a read past an
// allocation is.
class CRoomPastEndPoisoned {
public:
    explicit CRoomPastEndPoisoned(const std::u16string& text)
        : start(text.data() + text.size() + 1), bytes((text.capacity() - text.size()) * sizeof(char16_t))
    {
        ASAN_POISON_MEMORY_REGION(start, bytes);
    }
    ~CRoomPastEndPoisoned() { ASAN_UNPOISON_MEMORY_REGION(start, bytes); }
    CRoomPastEndPoisoned(const CRoomPastEndPoisoned&) = delete;
    CRoomPastEndPoisoned& operator=(const CRoomPastEndPoisoned&) = delete;

private:
    const char16_t* start;
    std::size_t bytes;
};

} // namespace

// And refuse a document cut short, saying where it ends. The cuts fall where
// the document's own contents say, so that they reach into every kind of text.
// Each cut is the document's copy made shorter, its room past the cut
// poisoned (a text of its own for each cut cost an allocation and a copy);
// the copy and the refusal keep their room from one document to the next.
// No cut is ever read, so `fields` is only where a reading would go.
void RequireCutsRefused(const std::u16string& document)
{
    const CWorkTimer timer(EWork::readerCutOracle);
    std::size_t spread = document.size();
    for (const char16_t unit : document) {
        spread = spread * 31 + unit;
    }
    std::size_t lengths[4];
    for (std::size_t i = 0; i < 4; ++i) {
        lengths[i] = i == 0 ? document.size() - 1 : (spread >> (i * 12)) % document.size();
    }
    // Longest first, so that each cut only shortens the one before.
    std::sort(std::begin(lengths), std::end(lengths), std::greater<>());
    static std::u16string cut;
    static MetricDocumentFields fields;
    static std::string refusal;
    cut = document;
    for (const std::size_t length : lengths) {
        cut.resize(length);
        const CRoomPastEndPoisoned poisoned(cut);
        // What the refusal must begin with, written without allocating.
        char expected[80];
        const int expectedLength =
            length == 0 ? std::snprintf(expected, sizeof expected, "metric document: it is empty")
                        : std::snprintf(expected, sizeof expected, "metric document: cut short at offset %zu", length);
        // The form that returns the refusal: the reader's rules are the
        // same (the tests hold the two forms to the same texts), and a
        // refusal thrown for each cut cost more than the reading.
        const bool read = TryReadMetricDocument(cut, fields, refusal);
        const bool refusedAsExpected =
            !read && refusal.compare(0, static_cast<std::size_t>(expectedLength), expected) == 0;
        REQUIRE(refusedAsExpected, "the document cut at " + std::to_string(length) + " gives " +
                                       Quoted(read ? "(read)" : refusal) + ": " + Utf8(document));
    }
}

// Compares the document with the metric the model says was sent.
// Reads the document back and compares it with the metric the model says was
// sent; `clockText` is the date-time the clock gave, for a metric without one.
void RequireReadsBackAs(const std::u16string& document, const CMetricModel& expected, bool sendsElapsedTime,
                        const std::u16string& clockText)
{
    const CWorkTimer timer(EWork::readingOracle);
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

} // namespace qel::fuzzing
