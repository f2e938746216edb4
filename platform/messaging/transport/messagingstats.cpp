#include "messaging/transport/messagingstats.h"

#include "forksafety.h"
#include "messaging/transport/forkorder.h"

#include <sched.h>
#include <sys/sysinfo.h>

#include <algorithm>
#include <atomic>
#include <new>

namespace qel::messaging {

namespace {

constexpr unsigned countersPerShard = 6;

// Every counter of one CPU, on a cache line of its own.
struct alignas(64) CStatsShard {
    std::atomic<std::uint64_t> values[countersPerShard];
};

struct CStatsShards {
    CStatsShard* shards;
    unsigned mask; // shard count less one; the count is a power of two
};

CStatsShards MakeShards()
{
    // One shard per CPU the system may have, up to a bound; beyond it CPUs
    // share shards, which costs only contention.
    const int cpus = get_nprocs_conf();
    unsigned count = 1;
    while (count < static_cast<unsigned>(std::clamp(cpus, 1, 1024))) {
        count *= 2;
    }
    CStatsShard* shards = new CStatsShard[count];
    for (unsigned i = 0; i < count; ++i) {
        for (std::atomic<std::uint64_t>& value : shards[i].values) {
            value.store(0, std::memory_order_relaxed);
        }
    }
    return {shards, count - 1};
}

// Never destroyed: transports may still count while the process exits.
const CStatsShards& Shards()
{
    static const CStatsShards shards = MakeShards();
    return shards;
}

// The shard of the CPU this thread runs on now. A thread that moves to
// another CPU meanwhile only shares a line for a moment; the sum is right
// whichever shard a change lands in.
CStatsShard& ThisThreadsShard()
{
    const CStatsShards& shards = Shards();
    const int cpu = sched_getcpu();
    return shards.shards[cpu < 0 ? 0u : static_cast<unsigned>(cpu) & shards.mask];
}

} // namespace

void CStatsCounter::Add(std::uint64_t amount)
{
    // Wrapping arithmetic: a shard of a counter that goes down (pending) may
    // wrap below zero; the sum is right modulo 2^64, so exact.
    ThisThreadsShard().values[slot].fetch_add(amount, std::memory_order_relaxed);
}

std::uint64_t CStatsCounter::Read() const
{
    const CStatsShards& shards = Shards();
    std::uint64_t sum = 0;
    for (unsigned i = 0; i <= shards.mask; ++i) {
        sum += shards.shards[i].values[slot].load(std::memory_order_relaxed);
    }
    return sum;
}

void CStatsCounter::Reset()
{
    const CStatsShards& shards = Shards();
    for (unsigned i = 0; i <= shards.mask; ++i) {
        shards.shards[i].values[slot].store(0, std::memory_order_relaxed);
    }
}

CStatsCounters& StatsCounters()
{
    // Never destroyed: transports may still count while the process exits.
    static CStatsCounters* counters = new CStatsCounters;
    return *counters;
}

static CForkHooks StatsForkHooks()
{
    // Counters are atomic and need no lock; their shards are made before the
    // fork, so that a child never waits for them. A child counts from
    // nothing, as the new process it is.
    return {[] {
                Shards();
                StatsCounters();
            },
            [] {},
            [] {
                CStatsCounters& counters = StatsCounters();
                for (CStatsCounter* counter : {&counters.handedOver, &counters.delivered, &counters.spooled,
                                               &counters.failed, &counters.pending, &counters.reconnects}) {
                    counter->Reset();
                }
            }};
}
const platform::CForkHooksRegistration statsForkHooksRegistered{forkOrderStats, StatsForkHooks()};

MessagingStats ReadStats()
{
    const CStatsCounters& counters = StatsCounters();
    MessagingStats stats;
    stats.handedOver = counters.handedOver.Read();
    stats.delivered = counters.delivered.Read();
    stats.spooled = counters.spooled.Read();
    stats.failed = counters.failed.Read();
    // Read while it changes, its shards may sum to less than nothing for a
    // moment.
    const auto pending = static_cast<std::int64_t>(counters.pending.Read());
    stats.pending = pending > 0 ? static_cast<std::uint64_t>(pending) : 0;
    stats.reconnects = counters.reconnects.Read();
    return stats;
}

} // namespace qel::messaging
