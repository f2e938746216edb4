/*
 * Measures the delay from sending a metric into a spool folder to its arrival at an MQTT
 * subscriber, with a separate relay process carrying it between the two. Each metric bears a
 * sequence number in its first data pair, which pairs its send time with its arrival time. One
 * untimed metric has to get through before the paced sends start, so start-up cost stays out of
 * the figures. Any failure along the way is thrown as an exception and ends the benchmark with an
 * error.
 */
#include "relay_latency_bench.h"

#include "arrival_timer.h"
#include "example_metric.h"
#include "support/mosquitto_broker.h"
#include "support/temp_folder.h"

#include <qel/messaging.h>
#include <qel/vxmetricsw.h>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <exception>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#ifndef VXMETRICS_RELAY
#error "VXMETRICS_RELAY must name the relay tool"
#endif

namespace qel::bench {

namespace {

using Clock = std::chrono::steady_clock;

const std::string metricsTopic = "QEL/MFG/BACKEND/METRICS/MSG";
// Limits far above the 301 metrics of a run, so that the spool's bounds play no part in the
// result.
const std::string unbounded = "?max_files=100000000&max_bytes=1000000000000";

// At 10 ms apart, the last of the 300 sends is due 2.99 s after the first.
constexpr std::size_t pacedSends = 300;
constexpr std::chrono::milliseconds sendInterval{10}; // 100 metrics a second
// Bounds on the waits, so that a relay that delivers nothing fails the run
// instead of hanging it.
constexpr std::chrono::seconds firstArrivalTimeout{15};
constexpr std::chrono::seconds lastArrivalTimeout{15};
constexpr int relayStopSeconds = 15;

// The line metric with its first data pair's value made "seq-N", so that
// the subscriber can tell which send an arrival is.
CVXMetricsw SequencedMetric(std::size_t number)
{
    CVXMetricsw metric(exampleDomain, exampleSystem, exampleInstance, exampleContext, exampleGroupContact,
                       exampleCount, std::u16string(exampleDateTime), false);
    const std::string digits = std::to_string(number);
    // The digits are ASCII, so widening them one by one gives valid UTF-16: number 12 becomes
    // "seq-12". The loop below starts at 1 because this pair replaces the first one.
    metric.AddDataPair(lineDataPairs[0].key, u"seq-" + std::u16string(digits.begin(), digits.end()));
    for (std::size_t pair = 1; pair < std::size(lineDataPairs); ++pair) {
        metric.AddDataPair(lineDataPairs[pair].key, lineDataPairs[pair].value);
    }
    return metric;
}

// vxmetrics-relay following `spool` to the broker at `port`, started at
// construction and stopped with SIGTERM (then, past a bound, SIGKILL) at
// destruction. Dies with the benchmark. Its output goes to `outputFile`.
class CFollowingRelay {
public:
    CFollowingRelay(const std::string& spool, int port, const std::string& outputFile)
    {
        const std::vector<std::string> arguments = {VXMETRICS_RELAY, "--spool", spool, "--to",
                                                    "mqtt://127.0.0.1:" + std::to_string(port) + "?qos=1"};
        // Built before the fork, because the child of a process with several threads may safely do
        // little more than system calls until exec. The pointers refer into `arguments`, which
        // therefore has to live until then.
        std::vector<char*> argv;
        for (const std::string& argument : arguments) {
            argv.push_back(const_cast<char*>(argument.c_str()));
        }
        argv.push_back(nullptr);
        // Close-on-exec drops this descriptor in the relay, while the copies made by dup2 do not
        // inherit the flag and stay open as its output.
        const int out = open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (out < 0) {
            throw std::runtime_error("cannot make " + outputFile);
        }
        // Taken before the fork so that the child can tell whether its parent died before prctl
        // took effect; in that case no death signal would come, and the child exits by itself.
        const pid_t parent = getpid();
        process = fork();
        if (process == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent || dup2(out, STDOUT_FILENO) < 0 || dup2(out, STDERR_FILENO) < 0) {
                _exit(127);
            }
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(out);
        // Throwing here also keeps the destructor from running with a process of -1, which kill
        // would take to mean every process it may signal.
        if (process < 0) {
            throw std::runtime_error("cannot start the relay");
        }
    }

    ~CFollowingRelay()
    {
        kill(process, SIGTERM);
        const Clock::time_point deadline = Clock::now() + std::chrono::seconds(relayStopSeconds);
        // waitpid returns 0 while the relay runs, and reaps it once it has ended. The loop polls
        // every 10 ms so that the wait can be bounded; after SIGKILL a blocking wait is enough.
        while (waitpid(process, nullptr, WNOHANG) == 0) {
            if (Clock::now() >= deadline) {
                kill(process, SIGKILL);
                waitpid(process, nullptr, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    CFollowingRelay(const CFollowingRelay&) = delete;
    CFollowingRelay& operator=(const CFollowingRelay&) = delete;

    // Whether it still runs.
    bool Running() const { return waitpid(process, nullptr, WNOHANG) == 0; }

private:
    pid_t process = -1;
};

// Picks the value at the nearest rank, without interpolating. For 300 values, 0.50 gives index
// 150, and 0.99 gives 0.99 * 299 + 0.5 = 296.51, so index 296. `values` must not be empty, as
// size() - 1 would wrap around. It is taken by value because sorting would otherwise reorder the
// caller's list.
double Percentile(std::vector<double> values, double fraction)
{
    std::sort(values.begin(), values.end());
    const std::size_t rank = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(rank, values.size() - 1)];
}

void BenchSendToPublishLatency(benchmark::State& state)
{
    for (auto _ : state) {
        try {
            // Locals are destroyed in reverse order, so the relay is stopped while its spool
            // folder and the broker still exist.
            testing::CMosquittoBroker broker;
            broker.Start();
            const testing::CTempFolder scratch;
            const std::string spool = scratch.path + "/spool";
            // Number 0 opens the way; 1 to pacedSends are timed.
            CArrivalTimer timer(broker.Port(), metricsTopic, pacedSends + 1);
            messaging::UseTransport("file:" + spool + unbounded);
            if (!SequencedMetric(0).SendMetricsValue().succeeded) {
                throw std::runtime_error("the first send to the spool failed");
            }
            const CFollowingRelay relay(spool, broker.Port(), scratch.path + "/relay-output");
            if (!timer.WaitForFirst(1, firstArrivalTimeout)) {
                throw std::runtime_error(std::string("the relay did not deliver the first metric") +
                                         (relay.Running() ? "" : " (it ended)"));
            }
            // Built ahead of the clock, so that constructing metrics costs the timed sends
            // nothing.
            std::vector<CVXMetricsw> metrics;
            for (std::size_t number = 1; number <= pacedSends; ++number) {
                metrics.push_back(SequencedMetric(number));
            }
            // Indexed by sequence number, like the arrivals; slot 0 stays unused because number 0
            // is not timed.
            std::vector<Clock::time_point> sentAt(pacedSends + 1);
            const Clock::time_point start = Clock::now();
            for (std::size_t number = 1; number <= pacedSends; ++number) {
                // Each send is due at a fixed offset from `start`, number 101 at 1 s for example,
                // so one slow send does not push back the whole schedule.
                std::this_thread::sleep_until(start + sendInterval * static_cast<int>(number - 1));
                // Read after the sleep and before the send: a late wake-up is not counted as
                // latency, but the time spent writing to the spool is.
                sentAt[number] = Clock::now();
                if (!metrics[number - 1].SendMetricsValue().succeeded) {
                    throw std::runtime_error("a send to the spool failed");
                }
            }
            if (!timer.WaitForFirst(pacedSends + 1, lastArrivalTimeout)) {
                throw std::runtime_error("only " + std::to_string(timer.Arrived()) + " of " +
                                         std::to_string(pacedSends + 1) + " metrics arrived");
            }
            // Points this process away from the spool before the scratch folder is destroyed at
            // the end of the iteration.
            messaging::UseTransport("memory:");
            std::vector<double> latencies;
            for (std::size_t number = 1; number <= pacedSends; ++number) {
                latencies.push_back(std::chrono::duration<double, std::micro>(timer.ArrivalOf(number) - sentAt[number])
                                        .count());
            }
            // Runs from the first paced send to this point, leaving out the start of the broker
            // and relay.
            state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
            state.counters["p50_us"] = Percentile(latencies, 0.50);
            state.counters["p99_us"] = Percentile(latencies, 0.99);
            state.counters["max_us"] = *std::max_element(latencies.begin(), latencies.end());
            state.counters["repeats"] = static_cast<double>(timer.Unexpected());
        } catch (const std::exception& failure) {
            // The transport setting outlives the try block, whose locals are already gone here, so
            // it must not go on naming the spool.
            messaging::UseTransport("memory:");
            // SkipWithError does not leave the loop by itself, hence the break.
            state.SkipWithError(failure.what());
            break;
        }
    }
}

} // namespace

// The manual time makes the benchmark report what the run passes to SetIterationTime; the
// latencies themselves appear as counters.
void RegisterRelayLatencyBenchmarks()
{
    // One iteration is one whole run of some 3.5 s, with a broker and a relay
    // of its own.
    benchmark::RegisterBenchmark("relay/SendToPublishLatency", BenchSendToPublishLatency)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
}

} // namespace qel::bench
