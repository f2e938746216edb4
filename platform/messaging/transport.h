// The one interface every transport implements, and the base that does the
// locking for transports that deliver on the calling thread.
#ifndef QEL_PLATFORM_MESSAGING_TRANSPORT_H
#define QEL_PLATFORM_MESSAGING_TRANSPORT_H

#include <qel/messaging.h>

#include <chrono>
#include <mutex>

namespace qel::messaging {

class CTransport {
public:
    virtual ~CTransport() = default;

    // Takes over `message` for delivery. Throws when the message
    // cannot be taken over; never waits for the network.
    virtual void Send(SentMessage message) = 0;

    // True once everything taken over so far is delivered or stored.
    virtual bool Flush(std::chrono::milliseconds timeout) = 0;

    // Flushes within `timeout` and releases the transport's resources; sends
    // after it fail. True if everything was delivered or stored.
    virtual bool Shutdown(std::chrono::milliseconds timeout) = 0;
};

// Serialises every call, so the transports below it need no locking of
// their own.
class CLockedTransport : public CTransport {
public:
    void Send(SentMessage message) final;
    bool Flush(std::chrono::milliseconds timeout) final;
    bool Shutdown(std::chrono::milliseconds timeout) final;

protected:
    virtual void SendLocked(SentMessage message) = 0;
    virtual bool FlushLocked(std::chrono::milliseconds timeout) = 0;
    virtual bool ShutdownLocked(std::chrono::milliseconds timeout) = 0;

private:
    std::mutex mutex;
};

} // namespace qel::messaging

#endif
