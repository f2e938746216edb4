// What the relay's target tells of the messages in flight, gathered from the
// target's own threads (or from within a send) for the relay's thread to act
// on.
#ifndef QEL_PLATFORM_MESSAGING_RELAYOUTCOMES_H
#define QEL_PLATFORM_MESSAGING_RELAYOUTCOMES_H

#include "messaging/transport/transport.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace qel::messaging {

class CRelayOutcomes final : public CDeliveryWatcher {
public:
    enum class CKind { delivered, refusedForGood, deferred };
    struct COutcome {
        std::uint64_t tag;
        CKind kind;
        std::string reason; // of a refusal
    };

    void Delivered(std::uint64_t tag) override;
    void RefusedForGood(std::uint64_t tag, const std::string& reason) override;
    // A message refused for now waits best in the spool, for a later
    // pass: the target gives it back at once.
    bool TakesBackDeferred() const override { return true; }
    void Deferred(std::uint64_t tag, const std::string& reason) override;
    // Swaps what was told since into `outcomes` (emptied first),
    // waiting up to `until` while fewer than `enough` came: one wake-up
    // for a batch of confirmations rather than one for each.
    void Take(std::vector<COutcome>& outcomes, std::chrono::steady_clock::time_point until,
              std::size_t enough = 1);

private:
    void Add(COutcome outcome);

    std::mutex mutex;
    std::condition_variable told;
    std::vector<COutcome> pending;
    std::size_t wanted = 0; // while the relay's thread waits in Take: how many it waits for
};

} // namespace qel::messaging

#endif
