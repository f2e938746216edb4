#include <qel/metric.h>

#include <iostream>

// Tells the metrics store how many rows the nightly run wrote to order_lines.
void ReportRows(double rows)
{
    const qel::CMetricResult sent = qel::Metric(qel::CVXMetricsw::DOMAIN_DATABASE)
        .System("orders").Instance("db1").Context("rows").GroupContact("dba")
        .Pair("TABLE", "order_lines").SendValue(rows);
    if (!sent) {
        std::cerr << "metric not sent: " << sent.errorMessage << "\n";
    }
}
