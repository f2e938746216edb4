// The library's side of the start-up and exit benchmarks (startup_bench.h,
// exit_bench.h): an application that sends one metric to URL and ends,
// linked with libvxmetrics.so.1 as applications are.
//
//   vxmetrics_bench_startup_library URL
//   vxmetrics_bench_startup_library -       ends as soon as main is reached
//
// Exit status 0 when the metric was stored or delivered (file:), or stored
// in the exit spool at the end (a broker that is down), 1 when the send
// failed, 3 when the metric was neither, 2 for a usage error.
#include <qel/messaging.h>
#include <qel/vxmetricsw.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

namespace {

// Runs after the transport's own exit handler, which was registered later.
void CheckKept()
{
    const qel::messaging::MessagingStats stats = qel::messaging::GetStats();
    if (stats.delivered + stats.spooled != 1) {
        std::fprintf(stderr, "vxmetrics_bench_startup_library: the metric was neither delivered nor stored\n");
        _exit(3);
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s URL\n", argv[0]);
        return 2;
    }
    if (std::string(argv[1]) == "-") {
        return 0;
    }
    try {
        std::atexit(CheckKept);
        qel::messaging::UseTransport(argv[1]);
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
