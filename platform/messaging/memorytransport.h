// Keeps every message in the process, for tests to read back.
#ifndef QEL_PLATFORM_MESSAGING_MEMORYTRANSPORT_H
#define QEL_PLATFORM_MESSAGING_MEMORYTRANSPORT_H

#include "messaging/transport.h"
#include "messaging/transporturl.h"

#include <memory>

#include <vector>

namespace qel::messaging {

// The store has a lock of its own, so sends take no other.
class CMemoryTransport final : public CTransport {
public:
    // Every memory transport appends to the one process-wide store that
    // TakeSentMessages() drains.
    static std::vector<SentMessage> TakeAll();

protected:
    void DoSend(SentMessage message) override;
    bool DoFlush(std::chrono::milliseconds timeout) override;
    bool DoShutdown(std::chrono::milliseconds timeout) override;
};

std::shared_ptr<CTransport> MakeMemoryTransport(const CTransportUrl& url);

} // namespace qel::messaging

#endif
