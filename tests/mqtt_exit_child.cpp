// A program that sends metrics to an MQTT broker that is not there and then
// returns from main, for the exit spool test: the transport's exit handler
// must flush for exit_flush_ms=500 and then store every metric in the spool.
//
// Usage: vxmetrics_mqtt_exit_child PORT SPOOL_FOLDER COUNT [OPTIONS]
// OPTIONS are more url options, as "spool_max_files=10".
// As the process ends (after the exit spool) it prints the channel counters.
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
        std::fprintf(stderr, "usage: %s PORT SPOOL_FOLDER COUNT [OPTIONS]\n", argv[0]);
        return 2;
    }
    // Exit handlers run last first: this one, registered before the
    // transport exists, runs after the transport's.
    std::atexit(PrintStats);
    try {
        qel::messaging::UseTransport(std::string("mqtt://127.0.0.1:") + argv[1] +
                                     "?exit_flush_ms=500&spool=" + argv[2] +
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
