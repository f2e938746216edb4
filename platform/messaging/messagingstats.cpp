#include "messaging/messagingstats.h"

#include "forksafety.h"

namespace qel::messaging {

CStatsCounters& StatsCounters()
{
    // Never destroyed: transports may still count while the process exits.
    static CStatsCounters* counters = new CStatsCounters;
    return *counters;
}

CForkHooks StatsForkHooks()
{
    // Counters are atomic and need no lock; a child counts from nothing, as
    // the new process it is.
    return {[] {}, [] {},
            [] {
                CStatsCounters& counters = StatsCounters();
                for (auto* counter : {&counters.handedOver, &counters.delivered, &counters.spooled, &counters.failed,
                                      &counters.reconnects}) {
                    counter->store(0);
                }
                counters.pending.store(0);
            }};
}

MessagingStats ReadStats()
{
    const CStatsCounters& counters = StatsCounters();
    MessagingStats stats;
    stats.handedOver = counters.handedOver.load();
    stats.delivered = counters.delivered.load();
    stats.spooled = counters.spooled.load();
    stats.failed = counters.failed.load();
    const std::int64_t pending = counters.pending.load();
    stats.pending = pending > 0 ? static_cast<std::uint64_t>(pending) : 0;
    stats.reconnects = counters.reconnects.load();
    return stats;
}

} // namespace qel::messaging
