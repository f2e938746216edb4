/*
 * Times the validity check and the document rendering, together and apart, on records with long
 * mixed-script values. LongRecord builds each record before the timed loop starts, and the loop
 * reuses it unchanged. Report then counts the record's text units, so the rate comes out per unit
 * and records of different sizes can be compared.
 */
#include "text_bench.h"

#include "example_metric.h"
#include "metricdocument.h"
#include "vxmetricswimpl.h"

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace qel::bench {

namespace {

constexpr std::size_t longValueUnits = 255;

// A value as applications fill them: mostly ASCII, some Latin and CJK
// letters, a character beyond the BMP and now and then a character that
// needs escaping.
std::u16string LongValue(std::size_t seed)
{
    const std::u16string pattern =
        u"nightly rollup & archive of eu-west-1 orders, caf\u00E9 \u4E2D\u6587 \U0001F600 lines <batch> ";
    std::u16string value;
    // The seed picks the starting place and the text wraps around, so pairs differ in where they
    // begin.
    for (std::size_t i = seed % pattern.size(); value.size() < longValueUnits; i = (i + 1) % pattern.size()) {
        value += pattern[i];
    }
    // Never end on half a pair.
    if (value.back() >= 0xD800 && value.back() <= 0xDBFF) {
        // Replacing one unit keeps the length at 255. Pair 12 has seed 84, starts at 84 % 71 = 13
        // and stops at unit 54, the first half of U+1F600.
        value.back() = u'x';
    }
    // The start can split the pair too: pair 18 has seed 126, and 126 % 71 = 55 is its second
    // half.
    if (value.front() >= 0xDC00 && value.front() <= 0xDFFF) {
        value.front() = u'x';
    }
    return value;
}

CVXMetricswImpl LongRecord(std::size_t pairs)
{
    CVXMetricswImpl record = ExampleRecord();
    // The example's own pairs go first, so that the record holds exactly the number asked for.
    record.RemoveAllDataPairs();
    for (std::size_t i = 0; i < pairs; ++i) {
        const std::string key = "KEY_" + std::to_string(i);
        record.AddDataPair(std::u16string(key.begin(), key.end()), LongValue(i * 7));
    }
    return record;
}

std::size_t TextUnits(const CRecordFields& fields)
{
    std::size_t units = fields.system.size() + fields.instance.size() + fields.context.size() +
                        fields.dateTime.size() + fields.groupContact.size() + fields.hostName.size() +
                        fields.worker.size();
    for (const auto& [key, value] : fields.dataPairs) {
        // A shortened value would make the benchmark measure less text than its name says, so it
        // is an error.
        if (value.size() != longValueUnits) {
            throw std::logic_error("a long value was cut");
        }
        units += key.size() + value.size();
    }
    return units;
}

void Report(benchmark::State& state, const CVXMetricswImpl& record)
{
    const std::size_t units = TextUnits(record.GetFields());
    state.counters["text_units"] = static_cast<double>(units);
    // Units times iterations as items makes the framework's items per second a rate of text units.
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(units));
}

void BenchCheckAndRender(benchmark::State& state, std::size_t pairs)
{
    const CVXMetricswImpl record = LongRecord(pairs);
    for (auto _ : state) {
        record.AssertValid();
        const std::u16string document = RenderMetricDocument(record.GetFields(), exampleCount);
        benchmark::DoNotOptimize(document.data());
    }
    Report(state, record);
}

void BenchCheck(benchmark::State& state)
{
    const CVXMetricswImpl record = LongRecord(50);
    for (auto _ : state) {
        record.AssertValid();
        // The check leaves no result to hold on to, so this barrier keeps the compiler from
        // assuming memory is unchanged between iterations.
        benchmark::ClobberMemory();
    }
    Report(state, record);
}

void BenchRender(benchmark::State& state)
{
    const CVXMetricswImpl record = LongRecord(50);
    for (auto _ : state) {
        const std::u16string document = RenderMetricDocument(record.GetFields(), exampleCount);
        benchmark::DoNotOptimize(document.data());
    }
    Report(state, record);
}

} // namespace

void RegisterTextBenchmarks()
{
    benchmark::RegisterBenchmark("text/CheckAndRender5Pairs", [](benchmark::State& state) { BenchCheckAndRender(state, 5); });
    benchmark::RegisterBenchmark("text/CheckAndRender50Pairs",
                                 [](benchmark::State& state) { BenchCheckAndRender(state, 50); });
    benchmark::RegisterBenchmark("text/Check50Pairs", BenchCheck);
    benchmark::RegisterBenchmark("text/Render50Pairs", BenchRender);
}

} // namespace qel::bench
