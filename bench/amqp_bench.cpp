#include "amqp_bench.h"

#include "example_metric.h"
#include "rabbitmq_clients.h"
#include "support/rabbitmq_cluster.h"

#include "metricdocument.h"
#include "textconversion.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <string>

namespace qel::bench {

namespace {

constexpr std::size_t throughputMessages = 100000;
constexpr std::size_t confirmWindow = 1000;
// Bounded, so that a cluster that stalls fails the run instead of hanging it.
constexpr std::chrono::seconds publishTimeout{300};

using Clock = std::chrono::steady_clock;

std::string ExampleDocument() { return platform::Utf16ToUtf8(RenderMetricDocument(ExampleRecord().GetFields(), exampleCount)); }

// A quorum queue for one run, deleted at its end so that the cluster does not
// keep every run's messages.
class CRunQueue {
public:
    explicit CRunQueue(const testing::CRabbitMqCluster& cluster) : cluster(cluster)
    {
        static std::atomic<int> runs{0};
        name = "bench-run-" + std::to_string(++runs);
        cluster.DeclareQuorumQueue(name);
    }
    ~CRunQueue()
    {
        try {
            cluster.DeleteQueue(name);
        } catch (const std::exception&) {
            // The next run has a queue of its own anyway.
        }
    }
    CRunQueue(const CRunQueue&) = delete;
    CRunQueue& operator=(const CRunQueue&) = delete;

    const std::string& Name() const { return name; }

private:
    const testing::CRabbitMqCluster& cluster;
    std::string name;
};

void BenchRabbitBareLoop(benchmark::State& state)
{
    for (auto _ : state) {
        try {
            const testing::CRabbitMqCluster& cluster = testing::SharedRabbitMqCluster();
            const CRunQueue queue(cluster);
            const std::string payload = ExampleDocument();
            CBareRabbitPublisher publisher(cluster.Port(0), cluster.User(), cluster.Password(), confirmWindow);
            // One message through before the clock starts.
            if (!publisher.Publish(queue.Name(), payload, 1, publishTimeout)) {
                state.SkipWithError("the first message was not confirmed");
                break;
            }
            const Clock::time_point start = Clock::now();
            if (!publisher.Publish(queue.Name(), payload, throughputMessages, publishTimeout)) {
                state.SkipWithError(("not every message was confirmed (" + std::to_string(publisher.Refused()) +
                                     " refused)")
                                        .c_str());
                break;
            }
            const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            state.SetIterationTime(seconds);
            state.counters["msgs_per_s"] = static_cast<double>(throughputMessages) / seconds;
            state.counters["messages"] = static_cast<double>(throughputMessages);
            state.counters["payload_bytes"] = static_cast<double>(payload.size());
        } catch (const std::exception& failure) {
            state.SkipWithError(failure.what());
            break;
        }
    }
}

} // namespace

void RegisterAmqpBenchmarks()
{
    // One iteration is one whole run; the cluster is shared by every run.
    benchmark::RegisterBenchmark("amqp/RabbitBareLoop", BenchRabbitBareLoop)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
}

} // namespace qel::bench
