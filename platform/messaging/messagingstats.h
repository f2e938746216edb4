// The process-wide counters behind GetStats(), kept by the messaging client
// and the transports.
#ifndef QEL_PLATFORM_MESSAGING_MESSAGINGSTATS_H
#define QEL_PLATFORM_MESSAGING_MESSAGINGSTATS_H

#include <qel/messaging.h>

#include <atomic>
#include <cstdint>

namespace qel::messaging {

struct CStatsCounters {
    std::atomic<std::uint64_t> handedOver{0};
    std::atomic<std::uint64_t> delivered{0};
    std::atomic<std::uint64_t> spooled{0};
    std::atomic<std::uint64_t> failed{0};
    std::atomic<std::int64_t> pending{0};
    std::atomic<std::uint64_t> reconnects{0};
};

CStatsCounters& StatsCounters();

MessagingStats ReadStats();

} // namespace qel::messaging

#endif
