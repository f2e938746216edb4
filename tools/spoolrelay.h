// Moves messages from a file spool to another transport: oldest first, each
// claimed before it is sent, deleted only once the target confirms delivery.
// A message that can never be delivered as it is (not a whole metric
// document, or one the target refuses outright) is set aside in bad/ so that
// it holds back nothing behind it.
#ifndef QEL_TOOLS_SPOOLRELAY_H
#define QEL_TOOLS_SPOOLRELAY_H

#include "messaging/filespool.h"
#include "messaging/transport.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace qel::tools {

class CSpoolRelay {
public:
    CSpoolRelay(messaging::CFileSpool& spool, std::shared_ptr<messaging::CTransport> target,
                std::chrono::milliseconds confirmTimeout, std::size_t batchSize);

    // Relays up to one batch of the oldest waiting messages and returns how
    // many were delivered. Messages the target did not confirm go back to
    // the spool for a later pass; nothing is deleted unconfirmed. The spool
    // is listed once and worked through batch by batch, and listed again only
    // when that list is done or a batch failed; the first listing, and one a
    // minute after, also recounts the spool's shared count.
    std::size_t RelayBatch();

    // Messages of the current list not yet tried.
    std::size_t Listed() const { return listed.size(); }

    std::uint64_t Relayed() const { return relayed; }
    // Messages moved to bad/.
    std::uint64_t SetAside() const { return setAside; }
    // Claims, removals and give-backs the file system refused; the files
    // stay where they were.
    std::uint64_t Failed() const { return failed; }
    // Why the target stopped taking messages in the last pass, or empty.
    const std::string& LastError() const { return lastError; }
    // One line for each message set aside and each file operation that
    // failed since the last call.
    std::vector<std::string> TakeReports();

private:
    void SetAsideClaimed(const messaging::CSpoolEntry& entry, const std::string& reason);
    void ReportFailure(const std::string& what);

    messaging::CFileSpool& spool;
    std::shared_ptr<messaging::CTransport> target;
    std::chrono::milliseconds confirmTimeout;
    std::size_t batchSize;
    std::deque<messaging::CSpoolEntry> listed;
    std::uint64_t relayed = 0;
    std::uint64_t setAside = 0;
    std::uint64_t failed = 0;
    std::string lastError;
    std::vector<std::string> reports;
};

} // namespace qel::tools

#endif
