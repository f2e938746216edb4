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

// How long each round counts sends, once every thread sends. The store is
// drained between rounds, off the clock: a round leaves some hundreds of
// messages per thread, which the threads free again, each a share, before
// the next round opens (freed on one thread, they would take longer than
// the round).
constexpr std::chrono::microseconds countedPerRound{1000};

// Rounds per run: 0.2 s counted, whatever the machine's load makes of the
// time between rounds.
constexpr benchmark::IterationCount rounds = 200;

int ManyThreads()
{
    const int hardware = static_cast<int>(std::thread::hardware_concurrency());
    return std::max(2, std::min(hardware - 1, 14));
}

// Threads that send from their own metrics object, round after round. Each
// counts its sends on a line of its own; a round counts what they all sent
// in a window that opens once every one of them sends, so that the time
// the machine takes to wake them all is not counted.
class CSenderThreads {
public:
    explicit CSenderThreads(int count) : tallies(static_cast<std::size_t>(count))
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

    struct CRound {
        std::chrono::nanoseconds counted;
        std::uint64_t sends;
    };

    // One round: the window it counted and the sends of every thread in it.
    // Before it opens, the threads free the messages of `taken`.
    CRound RunRound(std::vector<messaging::SentMessage>& taken)
    {
        toFree = &taken;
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

    // Frees this thread's share of the messages taken after the last round.
    void FreeShare(std::size_t index)
    {
        std::vector<messaging::SentMessage>& taken = *toFree;
        const std::size_t share = (taken.size() + threads.size() - 1) / threads.size();
        const std::size_t end = std::min(taken.size(), (index + 1) * share);
        for (std::size_t i = index * share; i < end; ++i) {
            taken[i] = messaging::SentMessage();
        }
    }

    void Run(std::size_t index)
    {
        CTally& tally = tallies[index];
        const CVXMetricsw metric = ExampleMetric();
        std::uint64_t seen = 0;
        std::uint64_t sent = 0;
        for (;;) {
            // Awake between rounds (which are short), so that a round does
            // not count threads the machine is still waking.
            std::uint64_t current = round.load(std::memory_order_acquire);
            while (current == seen && !stop.load(std::memory_order_acquire)) {
                std::this_thread::yield();
                current = round.load(std::memory_order_acquire);
            }
            if (current == seen) {
                return;
            }
            seen = current;
            FreeShare(index);
            started.fetch_add(1, std::memory_order_acq_rel);
            while (roundOpen.load(std::memory_order_acquire)) {
                if (!metric.SendMetricsValue().succeeded) {
                    failed.store(true, std::memory_order_release);
                }
                tally.sent.store(++sent, std::memory_order_relaxed);
            }
            started.fetch_sub(1, std::memory_order_acq_rel);
        }
    }

    std::vector<CTally> tallies;
    std::vector<std::thread> threads;
    std::vector<messaging::SentMessage>* toFree = nullptr; // the messages to free before the round
    std::atomic<std::uint64_t> round{0};
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> started{0};
    std::atomic<bool> roundOpen{true};
    std::atomic<bool> failed{false};
};

void BenchSends(benchmark::State& state, int threadCount)
{
    messaging::UseTransport("memory:");
    messaging::TakeSentMessages();
    std::chrono::nanoseconds counted{0};
    std::uint64_t sends = 0;
    std::vector<messaging::SentMessage> taken;
    {
        CSenderThreads senders(threadCount);
        for (auto _ : state) {
            const CSenderThreads::CRound round = senders.RunRound(taken);
            state.SetIterationTime(std::chrono::duration<double>(round.counted).count());
            counted += round.counted;
            sends += round.sends;
            taken = messaging::TakeSentMessages();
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
        ->UseManualTime()
        ->Iterations(rounds);
    benchmark::RegisterBenchmark("scaling/SendsManyThreads",
                                 [](benchmark::State& state) { BenchSends(state, ManyThreads()); })
        ->UseManualTime()
        ->Iterations(rounds);
}

} // namespace qel::bench
