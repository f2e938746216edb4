#include "spoolrelay.h"

#include "metricdocument.h"

#include <exception>
#include <stdexcept>
#include <utility>

namespace qel::tools {

namespace {

// How often a listing also sets the spool's shared count true, by a walk
// that looks at every waiting file's size.
constexpr std::chrono::seconds recountInterval{60};

} // namespace

CSpoolRelay::CSpoolRelay(messaging::CFileSpool& spool, std::shared_ptr<messaging::CTransport> target,
                         std::chrono::milliseconds confirmTimeout, std::size_t batchSize)
    : spool(spool), target(std::move(target)), confirmTimeout(confirmTimeout), batchSize(batchSize)
{
}

std::vector<std::string> CSpoolRelay::TakeReports()
{
    std::vector<std::string> taken;
    taken.swap(reports);
    return taken;
}

void CSpoolRelay::ReportFailure(const std::string& what)
{
    ++failed;
    reports.push_back(what);
}

void CSpoolRelay::SetAsideClaimed(const messaging::CSpoolEntry& entry, const std::string& reason)
{
    try {
        spool.SetAside(entry, reason);
        ++setAside;
        reports.push_back("set aside " + spool.Folder() + "/" + entry.destinationFolder + "/bad/" + entry.name +
                          ": " + reason);
    } catch (const std::exception& failure) {
        // It stays claimed, and goes back to new/ once the claim is stale.
        ReportFailure(failure.what());
    }
}

std::size_t CSpoolRelay::RelayBatch()
{
    lastError.clear();
    std::vector<messaging::CSpoolEntry> sent;
    std::vector<messaging::CSpoolEntry> unsent;
    if (listed.empty()) {
        // The relay walks the spool anyway: it sets the count that bounds
        // every process's stores true now and then (what writers that died
        // or hands changed made it drift by).
        try {
            spool.Recount(recountInterval);
        } catch (const std::exception& failure) {
            reports.push_back(failure.what());
        }
        const std::vector<messaging::CSpoolEntry> waiting = spool.ListWaiting();
        listed.assign(waiting.begin(), waiting.end());
    }
    // A failed send ends the batch: the target is not taking messages now.
    while (!listed.empty() && sent.size() + unsent.size() < batchSize && lastError.empty()) {
        const messaging::CSpoolEntry entry = listed.front();
        listed.pop_front();
        try {
            if (!spool.Claim(entry)) {
                continue; // another relay took it
            }
        } catch (const std::exception& failure) {
            ReportFailure(failure.what());
            continue;
        }
        messaging::SentMessage message;
        try {
            message = spool.ReadClaimed(entry);
        } catch (const messaging::CUndeliverableFile& undeliverable) {
            SetAsideClaimed(entry, undeliverable.what());
            continue;
        } catch (const std::exception& failure) {
            ReportFailure(failure.what()); // it stays claimed until the claim is stale
            continue;
        }
        if (const std::string defect = MetricDocumentDefect(message.contents); !defect.empty()) {
            SetAsideClaimed(entry, defect);
            continue;
        }
        try {
            target->Send(std::move(message));
            sent.push_back(entry);
        } catch (const std::invalid_argument& refused) {
            // The target can never carry this message (a destination it
            // cannot name, say): waiting would not change that.
            SetAsideClaimed(entry, std::string("the target refused it: ") + refused.what());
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
            const std::string why = messaging::GetLastDeliveryError();
            lastError = "the target did not confirm delivery in time" + (why.empty() ? std::string() : ": " + why);
        }
    }
    for (const messaging::CSpoolEntry& entry : sent) {
        try {
            if (confirmed) {
                spool.RemoveClaimed(entry);
            } else {
                spool.Unclaim(entry);
            }
        } catch (const std::exception& failure) {
            // A delivered file left in cur/ is sent again once its claim is
            // stale: a duplicate, never a loss.
            ReportFailure(failure.what());
        }
    }
    for (const messaging::CSpoolEntry& entry : unsent) {
        try {
            spool.Unclaim(entry);
        } catch (const std::exception& failure) {
            ReportFailure(failure.what());
        }
    }
    if (!confirmed || !unsent.empty()) {
        listed.clear(); // what went back to new/ is found by the next listing
    }
    const std::size_t delivered = confirmed ? sent.size() : 0;
    relayed += delivered;
    return delivered;
}

} // namespace qel::tools
