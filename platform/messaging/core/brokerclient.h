// What a broker protocol's client does for the delivery core
// (deliverycore.h), and what it reports back. The core knows messages in
// their wire form, keys and verdicts; addresses, connections and the
// protocol's codes are the client's.
#ifndef QEL_PLATFORM_MESSAGING_BROKERCLIENT_H
#define QEL_PLATFORM_MESSAGING_BROKERCLIENT_H

#include "messaging/core/wiremessage.h"

#include <atomic>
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
    // sends are refused with `text` until a connection succeeds. Attempts
    // go on (connectionloop.h).
    virtual void ConnectFailed(std::string text, bool credentialsRefused) = 0;
    // Sends are refused with `text` until a connection succeeds (a
    // certificate that does not pass); the connect failure that follows tells it.
    virtual void SendsRefused(std::string text) = 0;
    // No connection is up and the last attempt to make one failed (on every
    // node the client knows): nothing can go until the next attempt.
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

// A broker protocol's client: one connection attempt, the traffic of a
// connection that is up, its publish, and its library's outcomes as the
// events above. The connection thread, the pauses between attempts and the
// stop are the core's (connectionloop.h): the client's calls marked "on the
// connection thread" come from that one thread, one at a time, and watch
// `stopping`, which the core sets before it calls Wake.
class CBrokerClient {
public:
    // Frees what the library holds; the connection thread is gone by then.
    virtual ~CBrokerClient() = default;

    // `address` (a destination or reply address, as `what` says) in wire
    // form, into `wire`; throws std::invalid_argument when it cannot be one.
    // On the sender's thread, outside every lock.
    virtual void WireAddress(const std::u16string& address, const char* what, std::string& wire) const = 0;
    // On the connection thread, first: gives it its name ("vx-mqtt").
    virtual void NameConnectionThread() const = 0;
    // On the connection thread: one attempt to connect (a client that knows
    // several nodes may try each in turn). True once a connection is up and
    // Connected told. False when it could not be made, or `stopping` came;
    // the failure is told (ConnectFailed, SendsRefused) when it is news, and
    // the core then says Unreachable and pauses before the next attempt.
    virtual bool Open(const std::atomic<bool>& stopping) = 0;
    // On the connection thread, after Open: carries the traffic of the
    // connection until it is lost or `stopping` comes.
    virtual void Serve(const std::atomic<bool>& stopping) = 0;
    // On the connection thread, after Serve: ends the connection, politely
    // when `stopping`, tells the loss and gives back as lost what it held.
    // True when the broker ended it for a cause a new connection would meet
    // again at once: the next attempt waits as after a failed one.
    virtual bool Close(bool stopping) = 0;
    // From the stopping thread, after `stopping` is set: ends whatever wait
    // on the network the connection thread is in.
    virtual void Wake() = 0;
    // From the stopping thread, when the connection thread did not end by
    // the stop's deadline: cuts the connection, whatever it waits for.
    virtual void Cut() {}
    // Hands over `message` under `key` (a key of its own for each attempt);
    // only while connected. False if the client did not take it now. The
    // client copies what it needs before it returns. One it can never send
    // as it is (larger than the broker takes, say) it may refuse for good
    // from here, by Refused, and return true.
    virtual bool Publish(std::uint64_t key, const CWireMessage& message) = 0;
    // Once, after the connection thread is gone: lets go of the library's
    // connection; no report comes any more.
    virtual void Release() {}
};

} // namespace qel::messaging

#endif
