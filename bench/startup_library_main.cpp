// The library's side of the start-up benchmark (startup_bench.h): an
// application that sends one metric to a file: spool and ends, linked with
// libvxmetrics.so.1 as applications are.
//
//   vxmetrics_bench_startup_library FOLDER
//   vxmetrics_bench_startup_library -       ends as soon as main is reached
//
// Exit status 0 when the metric was stored, 1 when not, 2 for a usage error.
#include <qel/messaging.h>
#include <qel/vxmetricsw.h>

#include <cstdio>
#include <exception>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    if (std::string(argv[1]) == "-") {
        return 0;
    }
    try {
        qel::messaging::UseTransport(std::string("file:") + argv[1]);
        qel::CVXMetricsw metric(qel::CVXMetricsw::DOMAIN_DATABASE, u"orders", u"db1", u"rows", u"dba", 12.5, false);
        metric.AddDataPair(u"TABLE", u"lines");
        const qel::SendMetricsResultw result = metric.SendMetricsValue();
        if (!result.succeeded) {
            std::fprintf(stderr, "vxmetrics_bench_startup_library: the send failed\n");
            return 1;
        }
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "vxmetrics_bench_startup_library: %s\n", failure.what());
        return 1;
    }
    return 0;
}
