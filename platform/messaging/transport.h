// The one interface every transport implements, and the base that does the
// locking for transports that deliver on the calling thread.
#ifndef QEL_PLATFORM_MESSAGING_TRANSPORT_H
#define QEL_PLATFORM_MESSAGING_TRANSPORT_H

#include <qel/messaging.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>

namespace qel::messaging {

// Keeps the promise every transport makes about Shutdown (sends after it
// fail) in one place, with no lock of its own on the send path.
class CTransport {
public:
    virtual ~CTransport() = default;

    // Takes over `message` for delivery. Throws when the message cannot be
    // taken over, and std::runtime_error once Shutdown has begun; never waits
    // for the network.
    void Send(SentMessage message);

    // True once everything taken over so far is delivered or stored.
    bool Flush(std::chrono::milliseconds timeout);

    // Flushes within `timeout` and releases the transport's resources; sends
    // after it fail. True if everything was delivered or stored. Later calls
    // return what the first one did.
    bool Shutdown(std::chrono::milliseconds timeout);

    // How long the end of the process waits for delivery before it keeps
    // what is left in a spool (0: everything is delivered or stored at once).
    virtual std::chrono::milliseconds ExitFlushBound() const { return std::chrono::milliseconds(0); }

protected:
    virtual void DoSend(SentMessage message) = 0;
    virtual bool DoFlush(std::chrono::milliseconds timeout) = 0;
    virtual bool DoShutdown(std::chrono::milliseconds timeout) = 0;
    // Names the transport in the text of a refused send.
    virtual std::string Describe() const { return "the messaging transport"; }

private:
    std::atomic<bool> shutDown{false};
    std::once_flag shutdownOnce;
    bool shutdownResult = true;
};

// Serialises every call, so the transports below it need no locking of
// their own.
class CLockedTransport : public CTransport {
protected:
    void DoSend(SentMessage message) final;
    bool DoFlush(std::chrono::milliseconds timeout) final;
    bool DoShutdown(std::chrono::milliseconds timeout) final;

    virtual void SendLocked(SentMessage message) = 0;
    virtual bool FlushLocked(std::chrono::milliseconds timeout) = 0;
    virtual bool ShutdownLocked(std::chrono::milliseconds timeout) = 0;

private:
    std::mutex mutex;
};

} // namespace qel::messaging

#endif
