#include "thread_scaling_bench.h"

#include "example_metric.h"

#include <qel/messaging.h>
#include <qel/vxmetricsw.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace qel::bench {

namespace {

using Clock = std::chrono::steady_clock;

// How long each round counts sends, once every thread sends. The store is
// drained between rounds, off the clock: a round leaves some hundreds of
// messages per thread.
constexpr std::chrono::microseconds countedPerRound{400};

int ManyThreads()
{
    const int hardware = static_cast<int>(std::thread::hardware_concurrency());
    return std::max(2, std::min(hardware - 1, 14));
}

// Threads that send from their own metrics object, round after round. Each
// counts its sends on a line of its own; a round counts what they all sent
// in a window that opens once every one of them sends, so that a thread the
// machine starts late leaves the window no shorter, only less full.
class CSenderThreads {
public:
    explicit CSenderThreads(int count) : tallies(static_cast<std::size_t>(count))
    {
        for (int i = 0; i < count; ++i) {
            threads.emplace_back([this, i] { Run(tallies[static_cast<std::size_t>(i)]); });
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

    struct CRound {
        std::chrono::nanoseconds counted;
        std::uint64_t sends;
    };

    // One round: the window it counted and the sends of every thread in it.
    CRound RunRound()
    {
        round.fetch_add(1, std::memory_order_release);
        while (started.load(std::memory_order_acquire) != threads.size()) {
            std::this_thread::yield();
        }
        const std::uint64_t before = SentSoFar();
        const Clock::time_point opened = Clock::now();
        while (Clock::now() - opened < countedPerRound) {
        }
        const std::uint64_t after = SentSoFar();
        const std::chrono::nanoseconds counted = Clock::now() - opened;
        // Ends the round and waits until no thread sends any more.
        roundOpen.store(false, std::memory_order_release);
        while (started.load(std::memory_order_acquire) != 0) {
            std::this_thread::yield();
        }
        roundOpen.store(true, std::memory_order_release);
        return {counted, after - before};
    }

    bool Failed() const { return failed.load(std::memory_order_acquire); }

private:
    struct alignas(64) CTally {
        std::atomic<std::uint64_t> sent{0};
    };

    std::uint64_t SentSoFar() const
    {
        std::uint64_t sum = 0;
        for (const CTally& tally : tallies) {
            sum += tally.sent.load(std::memory_order_relaxed);
        }
        return sum;
    }

    void Run(CTally& tally)
    {
        const CVXMetricsw metric = ExampleMetric();
        std::uint64_t seen = 0;
        std::uint64_t sent = 0;
        for (;;) {
            std::uint64_t current = round.load(std::memory_order_acquire);
            while (current == seen && !stop.load(std::memory_order_acquire)) {
                std::this_thread::yield();
                current = round.load(std::memory_order_acquire);
            }
            if (current == seen) {
                return;
            }
            seen = current;
            started.fetch_add(1, std::memory_order_acq_rel);
            while (roundOpen.load(std::memory_order_acquire)) {
                if (!metric.SendMetricsValue().succeeded) {
                    failed.store(true, std::memory_order_release);
                }
                tally.sent.store(++sent, std::memory_order_relaxed);
            }
            started.fetch_sub(1, std::memory_order_acq_rel);
            while (!roundOpen.load(std::memory_order_acquire)) {
                std::this_thread::yield();
            }
        }
    }

    std::vector<CTally> tallies;
    std::vector<std::thread> threads;
    std::atomic<std::uint64_t> round{0};
    std::atomic<std::size_t> started{0};
    std::atomic<bool> roundOpen{true};
    std::atomic<bool> stop{false};
    std::atomic<bool> failed{false};
};

void BenchSends(benchmark::State& state, int threadCount)
{
    messaging::UseTransport("memory:");
    messaging::TakeSentMessages();
    std::chrono::nanoseconds counted{0};
    std::uint64_t sends = 0;
    {
        CSenderThreads senders(threadCount);
        for (auto _ : state) {
            const CSenderThreads::CRound round = senders.RunRound();
            state.SetIterationTime(std::chrono::duration<double>(round.counted).count());
            counted += round.counted;
            sends += round.sends;
            messaging::TakeSentMessages();
            if (senders.Failed()) {
                state.SkipWithError("a send failed");
                break;
            }
        }
    }
    messaging::TakeSentMessages();
    state.counters["sends_per_s"] = static_cast<double>(sends) / std::chrono::duration<double>(counted).count();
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
