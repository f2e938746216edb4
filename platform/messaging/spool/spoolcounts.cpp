/*
 * Adds up spool counts field by field, TotalOf folding the counts of each destination into one
 * through AddCounts. An empty map gives a default CSpoolCounts.
 */
#include "messaging/spool/spoolcounts.h"

namespace qel::messaging {

void AddCounts(CSpoolCounts& total, const CSpoolCounts& counts)
{
    total.waiting += counts.waiting;
    total.waitingBytes += counts.waitingBytes;
    // An unset time never replaces a set one: unset and 50 give 50, then 30 gives 30.
    if (counts.oldestWaiting && (!total.oldestWaiting || *counts.oldestWaiting < *total.oldestWaiting)) {
        total.oldestWaiting = counts.oldestWaiting;
    }
    total.claimed += counts.claimed;
    total.claimedBytes += counts.claimedBytes;
    total.held += counts.held;
    total.heldBytes += counts.heldBytes;
    if (counts.oldestHeld && (!total.oldestHeld || *counts.oldestHeld < *total.oldestHeld)) {
        total.oldestHeld = counts.oldestHeld;
    }
    total.setAside += counts.setAside;
}

CSpoolCounts TotalOf(const std::map<std::string, CSpoolCounts>& byDestination)
{
    CSpoolCounts total;
    for (const auto& [destination, counts] : byDestination) {
        AddCounts(total, counts);
    }
    return total;
}

} // namespace qel::messaging
