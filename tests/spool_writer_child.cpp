// A program that sends numbered metrics into a file spool from several
// threads, for the crash tests that kill it: thread t sends COUNT numbers
// from FIRST + t * COUNT on, pausing PAUSE_US microseconds after each, and
// writes each number to standard output once its send returned success, so
// that the test knows which sends were promised.
//
// Usage: vxmetrics_spool_writer_child SPOOL_URL THREADS FIRST COUNT PAUSE_US
#include "mqtt/numbered_metrics.h"

#include <qel/messaging.h>
#include <qel/vxmetricsw.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv)
{
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s SPOOL_URL THREADS FIRST COUNT PAUSE_US\n", argv[0]);
        return 2;
    }
    qel::messaging::UseTransport(argv[1]);
    const int threads = std::atoi(argv[2]);
    const int first = std::atoi(argv[3]);
    const int count = std::atoi(argv[4]);
    const auto pause = std::chrono::microseconds(std::atoi(argv[5]));
    std::vector<std::thread> senders;
    for (int thread = 0; thread < threads; ++thread) {
        senders.emplace_back([=] {
            for (int sequence = first + thread * count; sequence < first + (thread + 1) * count; ++sequence) {
                std::this_thread::sleep_for(pause);
                if (!qel::testing::NumberedMetric(sequence, u"crash-writer").SendMetricsValue().succeeded) {
                    continue;
                }
                // One write per number: a line is never split by another
                // thread's, and what is written is the kernel's at once.
                const std::string line = std::to_string(sequence) + "\n";
                (void)!write(STDOUT_FILENO, line.data(), line.size());
            }
        });
    }
    for (std::thread& sender : senders) {
        sender.join();
    }
    return 0;
}
