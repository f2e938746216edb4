#include "thread_scaling_bench.h"

#include "example_metric.h"

#include <qel/messaging.h>
#include <qel/vxmetricsw.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace qel::bench {

namespace {

using Clock = std::chrono::steady_clock;

// Sends per thread in one timed round. The store is drained between rounds,
// off the clock; small enough that what a round allocates stays below
// malloc's trim threshold, so no round is timed re-faulting pages that the
// drain gave back.
constexpr int sendsPerRound = 64;

int ManyThreads()
{
    const int hardware = static_cast<int>(std::thread::hardware_concurrency());
    return std::max(2, std::min(hardware - 1, 14));
}

// Threads that send a round each time they are told to, each from its own
// metrics object, and say when they are done.
class CSenderThreads {
public:
    explicit CSenderThreads(int count) : finishes(static_cast<std::size_t>(count))
    {
        for (int i = 0; i < count; ++i) {
            threads.emplace_back([this, i] { Run(static_cast<std::size_t>(i)); });
        }
    }

    ~CSenderThreads()
    {
        stop.store(true, std::memory_order_release);
        for (std::thread& thread : threads) {
            thread.join();
        }
    }

    CSenderThreads(const CSenderThreads&) = delete;
    CSenderThreads& operator=(const CSenderThreads&) = delete;

    // One round on every thread; the wall-clock time from its start to the
    // last thread's finish.
    std::chrono::nanoseconds RunRound()
    {
        finished.store(0, std::memory_order_relaxed);
        const Clock::time_point start = Clock::now();
        round.fetch_add(1, std::memory_order_release);
        while (finished.load(std::memory_order_acquire) != static_cast<int>(threads.size())) {
            std::this_thread::yield();
        }
        return *std::max_element(finishes.begin(), finishes.end()) - start;
    }

    bool Failed() const { return failed.load(std::memory_order_acquire); }

private:
    void Run(std::size_t index)
    {
        const CVXMetricsw metric = ExampleMetric();
        int seen = 0;
        for (;;) {
            int current = round.load(std::memory_order_acquire);
            while (current == seen && !stop.load(std::memory_order_acquire)) {
                std::this_thread::yield();
                current = round.load(std::memory_order_acquire);
            }
            if (current == seen) {
                return;
            }
            seen = current;
            for (int i = 0; i < sendsPerRound; ++i) {
                if (!metric.SendMetricsValue().succeeded) {
                    failed.store(true, std::memory_order_release);
                }
            }
            finishes[index] = Clock::now();
            finished.fetch_add(1, std::memory_order_acq_rel);
        }
    }

    std::vector<Clock::time_point> finishes;
    std::vector<std::thread> threads;
    std::atomic<int> round{0};
    std::atomic<int> finished{0};
    std::atomic<bool> stop{false};
    std::atomic<bool> failed{false};
};

void BenchSends(benchmark::State& state, int threadCount)
{
    messaging::UseTransport("memory:");
    messaging::TakeSentMessages();
    CSenderThreads senders(threadCount);
    std::chrono::nanoseconds timed{0};
    std::int64_t sends = 0;
    for (auto _ : state) {
        const std::chrono::nanoseconds elapsed = senders.RunRound();
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
        timed += elapsed;
        sends += static_cast<std::int64_t>(threadCount) * sendsPerRound;
        messaging::TakeSentMessages();
        if (senders.Failed()) {
            state.SkipWithError("a send failed");
            break;
        }
    }
    state.counters["sends_per_s"] = static_cast<double>(sends) / std::chrono::duration<double>(timed).count();
    state.counters["sender_threads"] = threadCount;
}

} // namespace

void RegisterThreadScalingBenchmarks()
{
    benchmark::RegisterBenchmark("scaling/SendsOneThread", [](benchmark::State& state) { BenchSends(state, 1); })
        ->UseManualTime();
    benchmark::RegisterBenchmark("scaling/SendsManyThreads",
                                 [](benchmark::State& state) { BenchSends(state, ManyThreads()); })
        ->UseManualTime();
}

} // namespace qel::bench
