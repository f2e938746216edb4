// Metrics numbered for the MQTT tests: each carries its number as the data
// pair SEQ, and a fixed date-time, so that its document is the same in every
// process that renders it.
#ifndef VXMETRICS_TESTS_MQTT_NUMBERED_METRICS_H
#define VXMETRICS_TESTS_MQTT_NUMBERED_METRICS_H

#include <qel/vxmetricsw.h>

#include <string>

namespace qel::testing {

inline std::u16string AsciiText(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// Under the rethrowing policy, so that a refused send reaches the caller.
inline CVXMetricsw NumberedMetric(int sequence, const std::u16string& system = u"mqtt-tests")
{
    CVXMetricsw metric(CVXMetricsw::DOMAIN_UPTIME, system, u"instance-1", u"reachability", u"ops",
                       static_cast<double>(sequence), u"02/03/2024 04:05:06:007", true);
    metric.AddDataPair(u"SEQ", AsciiText(std::to_string(sequence)));
    return metric;
}

// The number of a metric document ("<SEQ>n</SEQ>"), or -1.
inline int SequenceOf(const std::string& document)
{
    const std::size_t start = document.find("<SEQ>");
    const std::size_t end = document.find("</SEQ>");
    if (start == std::string::npos || end == std::string::npos || end <= start + 5) {
        return -1;
    }
    return std::stoi(document.substr(start + 5, end - start - 5));
}

} // namespace qel::testing

#endif
