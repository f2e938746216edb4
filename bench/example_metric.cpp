#include "example_metric.h"

namespace qel::bench {

CVXMetricswImpl ExampleRecord()
{
    CVXMetricswImpl record(exampleDomain, exampleSystem, exampleInstance, exampleContext, exampleDateTime,
                           exampleCount, exampleGroupContact, u"", u"");
    for (const CExampleDataPair& pair : exampleDataPairs) {
        record.AddDataPair(pair.key, pair.value);
    }
    return record;
}

CVXMetricsw ExampleMetric()
{
    CVXMetricsw metric(exampleDomain, exampleSystem, exampleInstance, exampleContext, exampleGroupContact,
                       exampleCount, std::u16string(exampleDateTime), false);
    for (const CExampleDataPair& pair : exampleDataPairs) {
        metric.AddDataPair(pair.key, pair.value);
    }
    return metric;
}

} // namespace qel::bench
