// What a spool holds, by message folder, as a walk counts it for those who
// look: not the shared count that bounds the stores (spoolcount.h).
#ifndef QEL_PLATFORM_MESSAGING_SPOOLCOUNTS_H
#define QEL_PLATFORM_MESSAGING_SPOOLCOUNTS_H

#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <string>

namespace qel::messaging {

struct CSpoolCounts {
    std::uint64_t waiting = 0; // new/
    std::uint64_t waitingBytes = 0;
    std::optional<std::time_t> oldestWaiting; // the earliest last change of a file in new/
    std::uint64_t claimed = 0; // cur/
    std::uint64_t claimedBytes = 0;
    std::uint64_t held = 0; // records of segments a relay sends from, not yet done
    std::uint64_t heldBytes = 0;
    std::optional<std::time_t> oldestHeld; // when the earliest of those segments was opened
    std::uint64_t setAside = 0; // bad/, notes not counted
};

// Adds `counts` to `total`: the sums, and the earlier of the oldest times.
void AddCounts(CSpoolCounts& total, const CSpoolCounts& counts);

// The counts of several destinations together.
CSpoolCounts TotalOf(const std::map<std::string, CSpoolCounts>& byDestination);

} // namespace qel::messaging

#endif
