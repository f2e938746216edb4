// The process-wide counters behind GetStats(), kept by the messaging client
// and the transports.
#ifndef QEL_PLATFORM_MESSAGING_MESSAGINGSTATS_H
#define QEL_PLATFORM_MESSAGING_MESSAGINGSTATS_H

#include <qel/messagingtypes.h>

#include <cstdint>

namespace qel::messaging {

// One counter, counted in shards: a thread adds to the shard of the CPU it
// runs on, so threads that count at once write to cache lines of their own,
// and a reading sums the shards. Every change is atomic, so the sum is exact
// once no thread counts any more. Written as an integer is:
// `++StatsCounters().delivered`, `StatsCounters().failed += n`.
class CStatsCounter {
public:
    explicit constexpr CStatsCounter(unsigned slot) : slot(slot) {}
    CStatsCounter(const CStatsCounter&) = delete;
    CStatsCounter& operator=(const CStatsCounter&) = delete;

    CStatsCounter& operator+=(std::int64_t amount)
    {
        Add(static_cast<std::uint64_t>(amount));
        return *this;
    }
    CStatsCounter& operator-=(std::int64_t amount)
    {
        Add(0 - static_cast<std::uint64_t>(amount));
        return *this;
    }
    CStatsCounter& operator++() { return *this += 1; }
    CStatsCounter& operator--() { return *this -= 1; }
    void operator++(int) { *this += 1; }
    void operator--(int) { *this -= 1; }

    // The sum of the shards, modulo 2^64 (a counter that goes down reads it
    // as signed): every change that happened before the call, and any part
    // of those made meanwhile.
    std::uint64_t Read() const;

    // Back to zero; only while no other thread counts (after fork, in the child).
    void Reset();

private:
    void Add(std::uint64_t amount);

    unsigned slot; // which of a shard's counters this is
};

struct CStatsCounters {
    CStatsCounter handedOver{0};
    CStatsCounter delivered{1};
    CStatsCounter spooled{2};
    CStatsCounter failed{3};
    CStatsCounter pending{4};
    CStatsCounter reconnects{5};
};

CStatsCounters& StatsCounters();

MessagingStats ReadStats();

} // namespace qel::messaging

#endif
