// Keeps the messages sent in the process, up to a bound, for tests to read
// back.
#ifndef QEL_PLATFORM_MESSAGING_MEMORYTRANSPORT_H
#define QEL_PLATFORM_MESSAGING_MEMORYTRANSPORT_H

#include "messaging/transport/transport.h"
#include "messaging/url/transporturl.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace qel::messaging {

// Every memory transport appends to the one process-wide store. The store is
// kept per thread, each part with a lock of its own that only a take shares,
// so threads that send at once take no common lock. A send is refused while
// the store holds `maxHeld` messages (the url's max=), until they are taken.
class CMemoryTransport final : public CTransport {
public:
    static constexpr std::uint64_t defaultMaxHeld = 1000000;

    explicit CMemoryTransport(std::uint64_t maxHeld = defaultMaxHeld);

    // Every message sent so far, oldest first: in the order the sends took
    // them over, each thread's in the order it sent them. Safe while other
    // threads send: each of them has sent all or none of what a take returns
    // before any of what it leaves.
    static std::vector<SentMessage> TakeAll();

protected:
    void DoSend(SentMessage message) override;
    bool DoFlush(std::chrono::milliseconds timeout) override;
    bool DoShutdown(std::chrono::milliseconds timeout) override;

private:
    std::uint64_t maxHeld;
};

std::shared_ptr<CTransport> MakeMemoryTransport(const CTransportUrl& url);

} // namespace qel::messaging

#endif
