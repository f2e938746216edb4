// The one interface every transport implements, and the base that does the
// locking for transports that deliver on the calling thread.
#ifndef QEL_PLATFORM_MESSAGING_TRANSPORT_H
#define QEL_PLATFORM_MESSAGING_TRANSPORT_H

#include <qel/messagingtypes.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace qel::messaging {

// Told the outcome of each message sent with a tag (CTransport::Send with a
// watcher), on whichever thread learns it: keep it short, and take no lock
// held around a send. A message still unconfirmed when the transport shuts
// down is told neither: the caller still has it.
class CDeliveryWatcher {
public:
    // The message sent with `tag` is delivered (the broker confirmed it, or
    // it was written out).
    virtual void Delivered(std::uint64_t tag) = 0;
    // The target took the message sent with `tag` and will never deliver it;
    // `reason` says why, in the target's words ("Packet too large, reason
    // code 149"). Sending it again would be refused again.
    virtual void RefusedForGood(std::uint64_t tag, const std::string& reason) = 0;
    // Whether a message the target refuses for now (a full queue) comes
    // back to its sender at once, by Deferred, rather than being sent again
    // after a pause by the transport, which refuses it for good once it was
    // refused too often. The same answer every time.
    virtual bool TakesBackDeferred() const { return false; }
    // With TakesBackDeferred: the target refused the message sent with `tag`
    // for now, for `reason`; the transport let go of it, and tells nothing
    // more of it.
    virtual void Deferred(std::uint64_t /*tag*/, const std::string& /*reason*/) {}

protected:
    ~CDeliveryWatcher() = default;
};

// Keeps the promise every transport makes about Shutdown (sends after it
// fail) in one place, with no lock of its own on the send path.
class CTransport {
public:
    virtual ~CTransport() = default;

    // Takes over `message` for delivery. Throws when the message cannot be
    // taken over, and std::runtime_error once Shutdown has begun; never waits
    // for the network.
    void Send(SentMessage message);
    // The same, and `watcher` is told this message's outcome under `tag`
    // (a number of the caller's). Throws as Send does, and then tells
    // nothing.
    void Send(SentMessage message, std::uint64_t tag, CDeliveryWatcher& watcher);

    // True once nothing taken over so far waits any more: it was delivered,
    // stored, or lost (told as a delivery event; qel::messaging::Flush
    // answers for those).
    bool Flush(std::chrono::milliseconds timeout);

    // Flushes within `timeout` and releases the transport's resources; sends
    // after it fail. True if everything was delivered or stored. Later calls
    // return what the first one did.
    bool Shutdown(std::chrono::milliseconds timeout);

    // How long the end of the process waits for delivery before it keeps
    // what is left in a spool (0: everything is delivered or stored at once).
    virtual std::chrono::milliseconds ExitFlushBound() const { return std::chrono::milliseconds(0); }

    // What a message taken over and not yet delivered waits for now, in
    // words: "a connection to mqtt://broker:1883" (urls show no password).
    virtual std::string WaitingFor() { return "delivery by " + Describe(); }

protected:
    virtual void DoSend(SentMessage message) = 0;
    // For a transport that delivers on the calling thread: DoSend, and the
    // message is delivered once it returns. One that confirms later tells
    // `watcher` itself.
    virtual void DoSendWatched(SentMessage message, std::uint64_t tag, CDeliveryWatcher& watcher);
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
