// Moves messages from a file spool to another transport: oldest first, each
// claimed before it is sent, deleted only once the target confirms delivery.
#ifndef QEL_TOOLS_SPOOLRELAY_H
#define QEL_TOOLS_SPOOLRELAY_H

#include "messaging/filespool.h"
#include "messaging/transport.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

namespace qel::tools {

class CSpoolRelay {
public:
    CSpoolRelay(messaging::CFileSpool& spool, std::shared_ptr<messaging::CTransport> target,
                std::chrono::milliseconds confirmTimeout, std::size_t batchSize);

    // Relays up to one batch of the oldest waiting messages and returns how
    // many were delivered. Messages the target did not confirm go back to
    // the spool for a later pass; nothing is deleted unconfirmed. The spool
    // is listed once and worked through batch by batch, and listed again only
    // when that list is done or a batch failed.
    std::size_t RelayBatch();

    // Messages of the current list not yet tried.
    std::size_t Listed() const { return listed.size(); }

    std::uint64_t Relayed() const { return relayed; }
    // Messages that could not be read; they stay in cur/ for inspection.
    std::uint64_t Unreadable() const { return unreadable; }
    // Why the last pass stopped short, or empty.
    const std::string& LastError() const { return lastError; }

private:
    messaging::CFileSpool& spool;
    std::shared_ptr<messaging::CTransport> target;
    std::chrono::milliseconds confirmTimeout;
    std::size_t batchSize;
    std::deque<messaging::CSpoolEntry> listed;
    std::uint64_t relayed = 0;
    std::uint64_t unreadable = 0;
    std::string lastError;
};

} // namespace qel::tools

#endif
