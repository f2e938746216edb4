#include "spoolrelay.h"

#include <exception>
#include <utility>
#include <vector>

namespace qel::tools {

CSpoolRelay::CSpoolRelay(messaging::CFileSpool& spool, std::shared_ptr<messaging::CTransport> target,
                         std::chrono::milliseconds confirmTimeout, std::size_t batchSize)
    : spool(spool), target(std::move(target)), confirmTimeout(confirmTimeout), batchSize(batchSize)
{
}

std::size_t CSpoolRelay::RelayBatch()
{
    lastError.clear();
    std::vector<messaging::CSpoolEntry> sent;
    std::vector<messaging::CSpoolEntry> unsent;
    if (listed.empty()) {
        const std::vector<messaging::CSpoolEntry> waiting = spool.ListWaiting();
        listed.assign(waiting.begin(), waiting.end());
    }
    // A failed send ends the batch: the target is not taking messages now.
    while (!listed.empty() && sent.size() + unsent.size() < batchSize && lastError.empty()) {
        const messaging::CSpoolEntry entry = listed.front();
        listed.pop_front();
        if (!spool.Claim(entry)) {
            continue; // another relay took it
        }
        messaging::SentMessage message;
        try {
            message = spool.ReadClaimed(entry);
        } catch (const std::exception&) {
            ++unreadable; // left in cur/; it does not stop the others
            continue;
        }
        try {
            target->Send(std::move(message));
            sent.push_back(entry);
        } catch (const std::exception& failure) {
            lastError = failure.what();
            unsent.push_back(entry);
        } catch (...) {
            lastError = "the target transport failed";
            unsent.push_back(entry);
        }
    }
    bool confirmed = sent.empty();
    if (!sent.empty()) {
        try {
            confirmed = target->Flush(confirmTimeout);
        } catch (const std::exception& failure) {
            lastError = failure.what();
        }
        if (!confirmed && lastError.empty()) {
            lastError = "the target did not confirm delivery in time";
        }
    }
    for (const messaging::CSpoolEntry& entry : sent) {
        if (confirmed) {
            spool.RemoveClaimed(entry);
        } else {
            spool.Unclaim(entry);
        }
    }
    for (const messaging::CSpoolEntry& entry : unsent) {
        spool.Unclaim(entry);
    }
    if (!confirmed || !unsent.empty()) {
        listed.clear(); // what went back to new/ is found by the next listing
    }
    const std::size_t delivered = confirmed ? sent.size() : 0;
    relayed += delivered;
    return delivered;
}

} // namespace qel::tools
