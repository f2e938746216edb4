#include "reader_oracle.h"

#include "failure.h"
#include "metric_rules.h"
#include "work_timing.h"

#include <qel/metricreader.h>

#include <cstdio>
#include <stdexcept>
#include <string>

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

} // namespace

// And refuse a document cut short, saying where it ends. The cuts fall where
// the document's own contents say, so that they reach into every kind of text.
void RequireCutsRefused(const std::u16string& document)
{
    const CWorkTimer timer(EWork::readerCutOracle);
    std::size_t spread = document.size();
    for (const char16_t unit : document) {
        spread = spread * 31 + unit;
    }
    for (std::size_t i = 0; i < 4; ++i) {
        const std::size_t length = i == 0 ? document.size() - 1 : (spread >> (i * 12)) % document.size();
        // What the refusal must begin with, written without allocating.
        char expected[80];
        const int expectedLength =
            length == 0 ? std::snprintf(expected, sizeof expected, "metric document: it is empty")
                        : std::snprintf(expected, sizeof expected, "metric document: cut short at offset %zu", length);
        // The form that returns the refusal: the reader's rules are the
        // same (the tests hold the two forms to the same texts), and a
        // refusal thrown for each cut cost more than the reading.
        MetricDocumentFields fields;
        std::string refusal;
        const bool read = TryReadMetricDocument(document.substr(0, length), fields, refusal);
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
