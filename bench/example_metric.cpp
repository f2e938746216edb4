/*
 * Two templates combine the shared constants with a table of data pairs, one building a record and
 * the other a metric, so both forms of an example carry the same pairs in the same order. The
 * table's length is deduced from the array.
 */
#include "example_metric.h"

namespace qel::bench {

namespace {

template <std::size_t count>
CVXMetricswImpl RecordWith(const CExampleDataPair (&pairs)[count])
{
    CVXMetricswImpl record(exampleDomain, exampleSystem, exampleInstance, exampleContext, exampleDateTime,
                           exampleCount, exampleGroupContact, u"", u"");
    for (const CExampleDataPair& pair : pairs) {
        record.AddDataPair(pair.key, pair.value);
    }
    return record;
}

template <std::size_t count>
CVXMetricsw MetricWith(const CExampleDataPair (&pairs)[count])
{
    // The group contact comes before the count here but after it in the record's constructor.
    CVXMetricsw metric(exampleDomain, exampleSystem, exampleInstance, exampleContext, exampleGroupContact,
                       exampleCount, std::u16string(exampleDateTime), false);
    for (const CExampleDataPair& pair : pairs) {
        metric.AddDataPair(pair.key, pair.value);
    }
    return metric;
}

} // namespace

CVXMetricswImpl ExampleRecord() { return RecordWith(exampleDataPairs); }
CVXMetricsw ExampleMetric() { return MetricWith(exampleDataPairs); }

CVXMetricswImpl LineRecord() { return RecordWith(lineDataPairs); }
CVXMetricsw LineMetric() { return MetricWith(lineDataPairs); }

} // namespace qel::bench
