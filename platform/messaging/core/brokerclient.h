// What a broker protocol's client does for the delivery core
// (deliverycore.h), and what it reports back. The core knows messages in
// their wire form, keys and verdicts; addresses, connections and the
// protocol's codes are the client's.
#ifndef QEL_PLATFORM_MESSAGING_BROKERCLIENT_H
#define QEL_PLATFORM_MESSAGING_BROKERCLIENT_H

#include "messaging/core/wiremessage.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace qel::messaging {

// How a message handed over came back unconfirmed.
enum class RefusalKind {
    lost,    // on the way (the connection went): sent again, first in line
    later,   // refused for now (a quota, say): sent again, first in line, after a pause
    forGood, // no later attempt can change it: counted failed and told
};

// The core's side: called from the client's threads, never under a lock the
// client holds across its own calls into the core's caller.
class CBrokerEvents {
public:
    // A connection is up; `window` is how many unconfirmed messages the
    // broker takes (0: it did not say).
    virtual void Connected(std::size_t window) = 0;
    virtual void ConnectionLost() = 0;
    // A connection could not be made, for `text`; with `credentialsRefused`
    // sends are refused with `text` until a connection succeeds. The client
    // tries again by itself.
    virtual void ConnectFailed(std::string text, bool credentialsRefused) = 0;
    // Sends are refused with `text` until a connection succeeds (a
    // certificate that does not pass); the connect failure that follows tells it.
    virtual void SendsRefused(std::string text) = 0;
    // No connection is up and the last attempt to make one failed (on every
    // node the client knows): nothing can go until the client's next try.
    // Said after every such attempt, news or not; a connection clears it.
    virtual void Unreachable() = 0;
    // The broker took the message handed over with `key`.
    virtual void Confirmed(std::uint64_t key) = 0;
    // It did not; `reason` says why for a refusal for good ("Packet too
    // large, reason code 149"). A key not handed over, or handed over
    // again since, is ignored.
    virtual void Refused(std::uint64_t key, RefusalKind refusal, const std::string& reason) = 0;

protected:
    ~CBrokerEvents() = default;
};

class CBrokerClient {
public:
    virtual ~CBrokerClient() = default;

    // `address` (a destination or reply address, as `what` says) in wire
    // form, into `wire`; throws std::invalid_argument when it cannot be one.
    // On the sender's thread, outside every lock.
    virtual void WireAddress(const std::u16string& address, const char* what, std::string& wire) const = 0;
    // Once, on the first send's thread, before the worker that connects is
    // started.
    virtual void Starting() {}
    // Starts connecting, and keeps reconnecting after a loss; the outcome
    // comes as Connected or ConnectFailed. False if it could not start (the
    // core tries again later).
    virtual bool Connect() = 0;
    // Hands over `message` under `key` (a key of its own for each attempt);
    // only while connected. False if the client did not take it now. The
    // client copies what it needs before it returns. One it can never send
    // as it is (larger than the broker takes, say) it may refuse for good
    // from here, by Refused, and return true.
    virtual bool Publish(std::uint64_t key, const CWireMessage& message) = 0;
    // Closes the connection and releases the client; once it returns no
    // report comes any more. Called once, after the worker is gone. A polite
    // close may take until `deadline`; after it the connection is cut,
    // whatever it waits for, so that the call ends soon after.
    virtual void Disconnect(std::chrono::steady_clock::time_point deadline) = 0;
};

} // namespace qel::messaging

#endif
