// The metric every benchmark works on: the example record of the document
// tests (DATABASE, orders, db1, rows, dba, 01/02/2006 03:04:05:060, 12.5)
// with five extra data pairs, one of whose values needs escaping.
#ifndef QEL_BENCH_EXAMPLE_METRIC_H
#define QEL_BENCH_EXAMPLE_METRIC_H

#include "vxmetricswimpl.h"

#include <qel/vxmetricsw.h>

#include <cstddef>
#include <string>

namespace qel::bench {

inline constexpr CVXMetricsw::DomainType exampleDomain = CVXMetricsw::DOMAIN_DATABASE;
inline constexpr char16_t exampleSystem[] = u"orders";
inline constexpr char16_t exampleInstance[] = u"db1";
inline constexpr char16_t exampleContext[] = u"rows";
inline constexpr char16_t exampleGroupContact[] = u"dba";
inline constexpr char16_t exampleDateTime[] = u"01/02/2006 03:04:05:060";
inline constexpr double exampleCount = 12.5;

struct CExampleDataPair {
    const char16_t* key;
    const char16_t* value;
};

inline constexpr CExampleDataPair exampleDataPairs[] = {
    {u"ATTR_1", u"eu-west-1"},   {u"ATTR_2", u"primary"},
    {u"TABLE", u"order_lines"},  {u"SCHEMA", u"sales"},
    {u"QUERY", u"nightly rollup & archive"},
};

// The record, as the renderer sees it.
CVXMetricswImpl ExampleRecord();

// The same metric as an application fills it (absorbing policy).
CVXMetricsw ExampleMetric();

// The metric of the whole-process MQTT runs: the example with a shorter
// TABLE value, so that its document is 714 bytes of UTF-8. Documents are one
// line, as mosquitto_pub -l needs its payloads (one message a line).
inline constexpr std::size_t lineDocumentBytes = 714;
inline constexpr CExampleDataPair lineDataPairs[] = {
    {u"ATTR_1", u"eu-west-1"},   {u"ATTR_2", u"primary"},
    {u"TABLE", u"lines"},        {u"SCHEMA", u"sales"},
    {u"QUERY", u"nightly rollup & archive"},
};
CVXMetricswImpl LineRecord();
CVXMetricsw LineMetric();

} // namespace qel::bench

#endif
