// The memory that the MQTT transport takes per message it holds while the
// broker is down, measured in a process of its own so that nothing else's
// heap is counted.
//
//   vxmetrics_bench_buffering URL FIRST LAST
//
// Uses the transport at URL (a port that nothing listens on, max_buffered
// above LAST), sends the 714-byte line metric FIRST times, notes the resident
// size, sends until LAST, notes it again and prints
//
//   rss BYTES_AT_FIRST BYTES_AT_LAST
//
// Then it ends at once, without the transport's exit flush. Exit status 0,
// 1 when a send failed, 2 for a usage error.
#include "example_metric.h"

#include <qel/messaging.h>
#include <qel/vxmetricsw.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

// Time for the transport's worker to take what was sent before a reading.
constexpr std::chrono::milliseconds settle{300};

// The resident size from /proc: statm's second field, in pages.
std::uint64_t ResidentBytes()
{
    std::ifstream statm("/proc/self/statm");
    std::uint64_t size = 0;
    std::uint64_t resident = 0;
    if (!(statm >> size >> resident)) {
        throw std::runtime_error("cannot read /proc/self/statm");
    }
    return resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

bool SendUntil(const qel::CVXMetricsw& metric, std::uint64_t& sent, std::uint64_t until)
{
    for (; sent < until; ++sent) {
        if (!metric.SendMetricsValue().succeeded) {
            std::fprintf(stderr, "vxmetrics_bench_buffering: send %llu failed\n",
                         static_cast<unsigned long long>(sent + 1));
            return false;
        }
    }
    std::this_thread::sleep_for(settle);
    return true;
}

int Run(const std::string& url, std::uint64_t first, std::uint64_t last)
{
    qel::messaging::UseTransport(url);
    const qel::CVXMetricsw metric = qel::bench::LineMetric();
    std::uint64_t sent = 0;
    if (!SendUntil(metric, sent, first)) {
        return 1;
    }
    const std::uint64_t atFirst = ResidentBytes();
    if (!SendUntil(metric, sent, last)) {
        return 1;
    }
    const std::uint64_t atLast = ResidentBytes();
    std::printf("rss %llu %llu\n", static_cast<unsigned long long>(atFirst), static_cast<unsigned long long>(atLast));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s URL FIRST LAST\n", argv[0]);
        return 2;
    }
    int status = 1;
    try {
        status = Run(argv[1], std::stoull(argv[2]), std::stoull(argv[3]));
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "vxmetrics_bench_buffering: %s\n", failure.what());
    }
    // What is buffered is of no further use: the process ends without
    // flushing or spooling it.
    std::fflush(nullptr);
    _exit(status);
}
