// Delivery to a message broker, whatever its protocol: what a broker client
// (brokerclient.h) leaves to the transport.
//
// Send only queues, on the caller's thread: it converts the message to its
// wire form outside every lock and takes only the incoming queue's own lock.
// A worker thread hands queued messages to the client, at most a window of
// them at once, while the connection thread (connectionloop.h) has the client
// connect and carry the traffic. Each message is kept until the broker
// confirms it and is handed over again, first in line, when the connection
// goes before that; one the broker refuses for good is counted failed and
// told as a delivery event, and one it refuses for now is told and sent again
// after a pause that grows with each refusal of it, until it counts as
// refused for good. A sender that watches its messages
// (CDeliveryWatcher) is told each one's outcome as well. Shutdown, and the
// end of the process, flush for a bounded time and then store whatever is
// still unconfirmed in the file spool (but what a watching sender still has).
// The sends and the hand-over are in deliverycore.cpp, what the client
// reports in deliveryreports.cpp, the shutdown and the exit spool in
// deliveryshutdown.cpp.
#ifndef QEL_PLATFORM_MESSAGING_DELIVERYCORE_H
#define QEL_PLATFORM_MESSAGING_DELIVERYCORE_H

#include "messaging/core/brokerclient.h"
#include "messaging/core/connectionloop.h"
#include "messaging/spool/filespool.h"
#include "messaging/transport/transport.h"
#include "forksafety.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace qel::messaging {

struct CDeliverySettings {
    std::string protocol; // names the transport in texts: "MQTT"
    std::string masked;   // the url as it may be shown; never the password
    std::size_t maxBuffered = 10000; // messages taken over and not yet done with
    std::chrono::milliseconds exitFlush{2000};
    std::string spoolFolder; // absolute; empty when there is none
    bool tls = false;        // the client speaks TLS (see TlsClientsCanRunHere)
    CSpoolLimits spoolLimits;
    // How many messages the client holds at once until the broker names its
    // own bound, and the most it may ever hold.
    std::size_t startWindow = 20;
    std::size_t maxWindow = 1000;
    // Whether the slot a confirmation frees is filled on the thread that
    // reports it (a round trip to the broker bounds the throughput), or by
    // the worker (a confirmation that only says the message was written).
    bool refillOnConfirmation = true;
};

class CDeliveryCore final : public CTransport, public CBrokerEvents {
public:
    using CMakeClient = std::function<std::unique_ptr<CBrokerClient>(CBrokerEvents&)>;

    // Makes the client; nothing goes over the network before the first Send.
    // Throws what `makeClient` throws. Destroyed, it spools what is still
    // unconfirmed, like Shutdown(0).
    CDeliveryCore(CDeliverySettings settings, const CMakeClient& makeClient);
    // The same, and the end of the process flushes and spools it.
    static std::shared_ptr<CDeliveryCore> Make(CDeliverySettings settings, const CMakeClient& makeClient);
    ~CDeliveryCore() override;
    CDeliveryCore(const CDeliveryCore&) = delete;
    CDeliveryCore& operator=(const CDeliveryCore&) = delete;

    std::chrono::milliseconds ExitFlushBound() const override { return settings.exitFlush; }
    std::string WaitingFor() override;

    // CBrokerEvents, from the client's threads.
    void Connected(std::size_t window) override;
    void ConnectionLost() override;
    void ConnectFailed(std::string text, bool credentialsRefused) override;
    void SendsRefused(std::string text) override;
    void Unreachable() override;
    void Confirmed(std::uint64_t key) override;
    void Refused(std::uint64_t key, RefusalKind refusal, const std::string& reason) override;

protected:
    // A message without an id gets one here (NextMessageId), which every
    // attempt to deliver it carries. Throws std::invalid_argument for an
    // address the client cannot send to or an id that cannot travel
    // (IsUsableMessageId), std::runtime_error when the buffer is full,
    // while sends are refused (the credentials, the certificate), or after
    // Shutdown.
    void DoSend(SentMessage message) override;
    // The same; `watcher` is told when the broker confirms the message or
    // refuses it for good, on the client's thread and outside every lock of
    // the core. One still unconfirmed at Shutdown is told neither, and not
    // stored in the spool either: the sender still has it.
    void DoSendWatched(SentMessage message, std::uint64_t tag, CDeliveryWatcher& watcher) override;
    bool DoFlush(std::chrono::milliseconds timeout) override;
    bool DoShutdown(std::chrono::milliseconds timeout) override;
    std::string Describe() const override { return "the " + settings.protocol + " transport for " + settings.masked; }

private:
    // Counted, so that it can be handed to the client outside the lock while
    // it may go (confirmed, or taken by Shutdown) meanwhile.
    using CWire = CWireRef;

    // Converts `message` and queues it, with `watch` (null for a send that
    // is told nothing).
    void Queue(SentMessage message, std::unique_ptr<CWireWatch> watch);
    // The worker: hands queued messages to the client.
    void Run();
    // With `mutex` held: moves what the senders queued since to the end of
    // `waiting` when that is empty.
    void TakeIncoming();
    // With `mutex` held: there is a message to hand over and room for it.
    bool CanHandOver() const;
    // With `publishMutex` and `mutex` held: gives up to `limit` waiting
    // messages to the client, unlocking `mutex` while it takes them.
    void HandOver(std::unique_lock<std::mutex>& lock, std::size_t limit);
    // From a confirmation: fills the slot it freed.
    void HandOverFromCallback();
    // With `mutex` held: whether a connection problem is news (the same one
    // again, as the client retries, is said once).
    bool IsNewConnectProblem(const std::string& text);
    // With `mutex` held: a message given to the client is done with
    // (confirmed, or refused for good).
    void Release(std::map<std::uint64_t, CWire>::iterator found);
    // With `mutex` held: a message given to the client goes back into line,
    // before those never given and after those that came back before it
    // and went before it.
    void Return(std::map<std::uint64_t, CWire>::iterator found);
    // With `mutex` held: `count` messages are done with.
    void Finish(std::size_t count);
    // With `mutex` held: sets or clears why sends are refused.
    void SetRefusal(std::string text);
    // With `mutex` held, which they release: a message given to the client
    // is refused for good (counted failed and told), or for now (sent again
    // after a pause that grows with each refusal of it, refused for good at
    // the last, or given back to a watcher that takes it).
    void RefuseForGood(std::unique_lock<std::mutex>& lock, std::map<std::uint64_t, CWire>::iterator found,
                       const std::string& reason);
    void Defer(std::unique_lock<std::mutex>& lock, std::map<std::uint64_t, CWire>::iterator found,
               const std::string& reason);

    const CDeliverySettings settings;
    std::unique_ptr<CBrokerClient> client;
    std::optional<CConnectionLoop> connection; // started by the first send
    std::optional<CFileSpool> spool;

    // Taken before `mutex` by whoever hands messages to the client (the
    // worker, or the client's thread after a confirmation), so that they go
    // in order. The client's thread only ever tries it: it must not wait for
    // a thread that may be waiting for the client.
    std::mutex publishMutex;
    // What the worker and the client's reports share.
    std::mutex mutex;
    // With `publishMutex` held: the messages of the hand-over in progress,
    // each with its key.
    struct CPublish {
        std::uint64_t key = 0;
        CWire wire;
    };
    static constexpr std::size_t handOverBatch = 64;
    // Messages done with are kept, this many at most and none that grew
    // larger than a metric document is, to be filled again by later sends: a
    // send then allocates nothing, and memory is not freed by one of the
    // client's threads into the heap that the senders allocate from at the
    // same time.
    static constexpr std::size_t maxSpares = 1024;
    static constexpr std::size_t maxSpareBytes = 4096;
    std::vector<CPublish> publishing;
    // What a send takes, alone and briefly: to take a kept message to fill,
    // and to queue it. Taken after `mutex` by those that take both.
    std::mutex incomingMutex;

    // With `incomingMutex` held: messages queued by senders, oldest first,
    // until the worker or a confirmation takes them.
    std::vector<CWire> incoming;
    std::vector<CWire> spares; // done with, for sends to fill again
    CWireRouteRef lastRoute;   // where the last send went: most go where it did
    bool workerAsleep = false; // in workChanged's wait, or about to be
    bool workerLingering = false; // and comes back by itself in a moment: sends need not wake it
    bool workerStarted = false; // and the connection thread
    // Written with both `mutex` and `incomingMutex` held, read with either.
    bool closed = false;
    std::string refusal; // why sends are refused until a connection succeeds

    // Messages taken over by sends, and those done with since: what is
    // buffered is the difference. Each is written under its lock
    // (`incomingMutex`, `mutex`) and read under the other.
    std::atomic<std::uint64_t> accepted{0};
    std::atomic<std::uint64_t> finished{0};

    // With `mutex` held.
    std::condition_variable workChanged; // wakes the worker
    std::condition_variable idle;        // nothing unconfirmed any more
    std::map<std::uint64_t, CWire> handed; // given to the client, waiting for its verdict, by key
    std::deque<CWire> waiting;             // taken from `incoming`, not yet given to the client, in order
    // The keys the messages first in `waiting` came back with, ascending:
    // those go again in the order they went before.
    std::deque<std::uint64_t> returnedKeys;
    std::vector<CWire> taken;              // `incoming` as it was taken, kept for its capacity
    std::vector<CWire> recycled;           // done with, not yet among `spares`
    std::size_t sparesKept = 0;            // how many `spares` held when last filled
    std::size_t window; // how many messages the client may hold at once
    std::chrono::steady_clock::time_point nextHandOver;
    bool connected = false;
    // The client's last attempt to connect failed, and none is up: a
    // shutdown stores what waits at once rather than wait for nothing.
    bool unreachable = false;
    bool everConnected = false;
    bool lostSinceConnected = false;
    std::string lastConnectProblem; // reported; cleared by a connection
    // How often each message waiting or handed over was refused for now;
    // only those that were.
    std::unordered_map<const CWireMessage*, unsigned> deferrals;
    std::thread worker;
};

} // namespace qel::messaging

#endif
