#include "amqp_bench.h"

#include "example_metric.h"
#include "rabbitmq_clients.h"
#include "support/rabbitmq_cluster.h"
#include "support/temp_folder.h"
#include "support/thread_wakeups.h"

#include "metricdocument.h"
#include "textconversion.h"

#include <qel/messaging.h>
#include <qel/vxmetricsw.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <map>
#include <string>
#include <thread>

namespace qel::bench {

namespace {

constexpr std::size_t throughputMessages = 100000;
constexpr std::size_t confirmWindow = 1000;
// Bounded, so that a cluster that stalls fails the run instead of hanging it.
constexpr std::chrono::seconds publishTimeout{300};
// The idle runs watch the threads this long, and report their wakeups as if
// they had watched 30 s.
constexpr std::chrono::seconds idleWindow{10};

using Clock = std::chrono::steady_clock;

std::string ExampleDocument() { return platform::Utf16ToUtf8(RenderMetricDocument(ExampleRecord().GetFields(), exampleCount)); }

// A quorum queue for one run, deleted at its end so that the cluster does not
// keep every run's messages.
class CRunQueue {
public:
    // A queue of its own, or the one named, made afresh.
    explicit CRunQueue(const testing::CRabbitMqCluster& cluster, std::string named = std::string())
        : cluster(cluster), name(std::move(named))
    {
        static std::atomic<int> runs{0};
        if (name.empty()) {
            name = "bench-run-" + std::to_string(++runs);
        } else {
            cluster.DeleteQueue(name); // what an earlier run left
        }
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

// The library's AMQP transport in use for one scope; the memory transport
// afterwards, while the cluster and the spool folder are still there.
class CTransportScope {
public:
    explicit CTransportScope(const std::string& url) { messaging::UseTransport(url); }
    ~CTransportScope()
    {
        try {
            messaging::UseTransport("memory:");
        } catch (const std::exception&) {
            // "memory:" is always a valid url.
        }
    }
    CTransportScope(const CTransportScope&) = delete;
    CTransportScope& operator=(const CTransportScope&) = delete;
};

// 100,000 sends through the library's AMQP transport, from an object as an
// application fills it, to a quorum queue named after the metrics'
// destination on the node the bare loop uses; timed from the first send until
// the broker confirmed every one. Its settings are the defaults (the window
// the bare loop keeps too), but a buffer that takes the whole burst.
void BenchAmqpSendMetricsValue(benchmark::State& state)
{
    for (auto _ : state) {
        try {
            const testing::CRabbitMqCluster& cluster = testing::SharedRabbitMqCluster();
            const CRunQueue queue(cluster, "QEL/MFG/BACKEND/METRICS/MSG");
            const testing::CTempFolder spool;
            const CTransportScope transport(cluster.NodeUrl(0) + "?max_buffered=" +
                                            std::to_string(2 * throughputMessages) + "&spool=" + spool.path);
            const CVXMetricsw metric = ExampleMetric();
            // One message through before the clock starts: the connection.
            if (!metric.SendMetricsValue().succeeded || !messaging::Flush(publishTimeout)) {
                state.SkipWithError("the first metric was not confirmed");
                break;
            }
            const Clock::time_point start = Clock::now();
            bool sent = true;
            for (std::size_t count = 0; count < throughputMessages && sent; ++count) {
                sent = metric.SendMetricsValue().succeeded;
            }
            if (!sent || !messaging::Flush(publishTimeout)) {
                state.SkipWithError(sent ? "not every metric was confirmed" : "a send failed");
                break;
            }
            const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            state.SetIterationTime(seconds);
            state.counters["msgs_per_s"] = static_cast<double>(throughputMessages) / seconds;
            state.counters["messages"] = static_cast<double>(throughputMessages);
        } catch (const std::exception& failure) {
            state.SkipWithError(failure.what());
            break;
        }
    }
}

double WakeupsPer30s(const std::map<pid_t, testing::CThreadSwitches>& earlier,
                     const std::map<pid_t, testing::CThreadSwitches>& later,
                     const std::map<pid_t, testing::CThreadSwitches>& excluded)
{
    const double counted = static_cast<double>(testing::SwitchesSince(earlier, later, std::string(), excluded));
    return counted * 30.0 / std::chrono::duration<double>(idleWindow).count();
}

// One metric through amqp:// with heartbeat=60 and confirmed, then the
// threads the transport started are watched while nothing is sent.
void BenchAmqpIdleLibrary(benchmark::State& state)
{
    for (auto _ : state) {
        try {
            const testing::CRabbitMqCluster& cluster = testing::SharedRabbitMqCluster();
            const CRunQueue queue(cluster, "QEL/MFG/BACKEND/METRICS/MSG");
            const testing::CTempFolder spool;
            const auto others = testing::ThreadSwitches();
            const CTransportScope transport(cluster.NodeUrl(0) + "?heartbeat=60&spool=" + spool.path);
            if (!ExampleMetric().SendMetricsValue().succeeded || !messaging::Flush(publishTimeout)) {
                state.SkipWithError("the metric was not confirmed");
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200)); // back in their waits
            const auto before = testing::ThreadSwitches();
            std::this_thread::sleep_for(idleWindow);
            state.counters["wakeups_30s"] = WakeupsPer30s(before, testing::ThreadSwitches(), others);
        } catch (const std::exception& failure) {
            state.SkipWithError(failure.what());
            break;
        }
    }
}

// The peer: a bare rabbitmq-c publisher (heartbeat 60 s) that published one
// message with a confirm, its thread then waiting for frames.
void BenchAmqpIdleBare(benchmark::State& state)
{
    for (auto _ : state) {
        try {
            const testing::CRabbitMqCluster& cluster = testing::SharedRabbitMqCluster();
            const CRunQueue queue(cluster);
            const auto others = testing::ThreadSwitches();
            CBareRabbitPublisher publisher(cluster.Port(0), cluster.User(), cluster.Password(), confirmWindow, 60);
            bool published = false;
            std::thread application([&] {
                published = publisher.Publish(queue.Name(), ExampleDocument(), 1, publishTimeout);
                if (published) {
                    publisher.WaitIdle();
                }
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            const auto before = testing::ThreadSwitches();
            std::this_thread::sleep_for(idleWindow);
            const auto after = testing::ThreadSwitches();
            publisher.Cut();
            application.join();
            if (!published) {
                state.SkipWithError("the bare publisher's message was not confirmed");
                break;
            }
            state.counters["wakeups_30s"] = WakeupsPer30s(before, after, others);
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
    benchmark::RegisterBenchmark("amqp/SendMetricsValue", BenchAmqpSendMetricsValue)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    // Each idle run watches for 10 s, once (not repeated: the figure is a
    // count).
    benchmark::RegisterBenchmark("amqp/IdleLibrary", BenchAmqpIdleLibrary)
        ->Iterations(1)
        ->Repetitions(1)
        ->Unit(benchmark::kSecond);
    benchmark::RegisterBenchmark("amqp/IdleRabbitBare", BenchAmqpIdleBare)
        ->Iterations(1)
        ->Repetitions(1)
        ->Unit(benchmark::kSecond);
}

} // namespace qel::bench
