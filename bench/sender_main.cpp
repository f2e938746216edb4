// The library's side of the whole-process MQTT benchmarks: a small program
// as an application would write it, run once per measurement.
//
//   vxmetrics_bench_sender URL COUNT
//
// Uses the transport at URL, sends the 714-byte line metric (example_metric.h)
// COUNT times, waits until the transport has every one delivered (at QoS 1
// acknowledged by the broker, at QoS 0 written out) and ends. Exit status 0
// when all were, 1 when a send failed or the wait ran out, 2 for a usage error.
#include "example_metric.h"

#include <qel/messaging.h>
#include <qel/vxmetricsw.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>

namespace {

constexpr std::chrono::seconds deliveryTimeout{120};

int Run(const std::string& url, std::uint64_t count)
{
    qel::messaging::UseTransport(url);
    const qel::CVXMetricsw metric = qel::bench::LineMetric();
    for (std::uint64_t sent = 0; sent < count; ++sent) {
        if (!metric.SendMetricsValue().succeeded) {
            std::fprintf(stderr, "vxmetrics_bench_sender: send %llu of %llu failed\n",
                         static_cast<unsigned long long>(sent + 1), static_cast<unsigned long long>(count));
            return 1;
        }
    }
    if (!qel::messaging::Flush(deliveryTimeout)) {
        std::fprintf(stderr, "vxmetrics_bench_sender: not every metric was delivered within %lld s\n",
                     static_cast<long long>(deliveryTimeout.count()));
        return 1;
    }
    const qel::messaging::MessagingStats stats = qel::messaging::GetStats();
    if (stats.delivered < count || stats.failed != 0) {
        std::fprintf(stderr, "vxmetrics_bench_sender: %llu delivered, %llu failed, of %llu\n",
                     static_cast<unsigned long long>(stats.delivered), static_cast<unsigned long long>(stats.failed),
                     static_cast<unsigned long long>(count));
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s URL COUNT\n", argv[0]);
        return 2;
    }
    try {
        return Run(argv[1], std::stoull(argv[2]));
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "vxmetrics_bench_sender: %s\n", failure.what());
        return 1;
    }
}
