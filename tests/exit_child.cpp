// A program that sends metrics to a broker url and then returns from main,
// for the exit spool tests: the transport's exit handler flushes for
// exit_flush_ms (500 unless OPTIONS say otherwise) and then stores what was
// not delivered in the spool.
//
// Usage: vxmetrics_exit_child URL SPOOL_FOLDER COUNT [OPTIONS]
// OPTIONS are more url options, as "exit_flush_ms=5000"; they go last, and
// so win. As the process ends (after the exit spool) it prints the channel
// counters.
#include "mqtt/numbered_metrics.h"

#include <qel/messaging.h>
#include <qel/vxmetricsw.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

namespace {

void PrintStats()
{
    const qel::messaging::MessagingStats stats = qel::messaging::GetStats();
    std::printf("handedOver=%llu delivered=%llu spooled=%llu failed=%llu pending=%llu\n",
                static_cast<unsigned long long>(stats.handedOver), static_cast<unsigned long long>(stats.delivered),
                static_cast<unsigned long long>(stats.spooled), static_cast<unsigned long long>(stats.failed),
                static_cast<unsigned long long>(stats.pending));
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr, "usage: %s URL SPOOL_FOLDER COUNT [OPTIONS]\n", argv[0]);
        return 2;
    }
    // Exit handlers run last first: this one, registered before the
    // transport exists, runs after the transport's.
    std::atexit(PrintStats);
    try {
        const std::string url = argv[1];
        qel::messaging::UseTransport(url + (url.find('?') == std::string::npos ? "?" : "&") +
                                     "exit_flush_ms=500&spool=" + argv[2] +
                                     (argc == 5 ? std::string("&") + argv[4] : std::string()));
        const int count = std::atoi(argv[3]);
        for (int sequence = 0; sequence < count; ++sequence) {
            qel::testing::NumberedMetric(sequence, u"exit-child").SendMetricsValue();
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "send failed: %s\n", e.what());
        return 1;
    }
    return 0;
}
