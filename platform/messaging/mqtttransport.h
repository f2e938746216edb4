// mqtt://[user[:password]@]host[:port][?k=v&...] and mqtts://... — every
// message is published to an MQTT broker (topic = destination, payload =
// contents as UTF-8, a reply address as the MQTT 5 response topic) over one
// connection per transport, made at the first send, through Eclipse Paho's
// asynchronous client.
//
// Send only queues. Each message is kept until the broker acknowledges it (or,
// at QoS 0, until it is written) and is sent again when a connection is lost
// before that. Shutdown, and the end of the process, flush for a bounded time
// and then store whatever is still unacknowledged in the file spool.
//
// Options: qos=0|1|2 (1), max_buffered=N messages not yet acknowledged
// (10000), exit_flush_ms=N (2000), spool=DIR (the default spool folder) with
// spool_fsync=1, spool_max_files=N and spool_max_bytes=N as file: has them,
// keepalive=SECONDS (60); mqtts:// also cafile=, certfile=, keyfile= (PEM).
// Credentials come from the url, else from QBUS_USERNAME / QBUS_PASSWORD.
#ifndef QEL_PLATFORM_MESSAGING_MQTTTRANSPORT_H
#define QEL_PLATFORM_MESSAGING_MQTTTRANSPORT_H

#include "messaging/filespool.h"
#include "messaging/transport.h"
#include "messaging/transporturl.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qel::messaging {

struct CMqttSettings {
    std::string masked;    // the url as it may be shown; never the password
    std::string serverUri; // for Paho: tcp://host:port or ssl://host:port
    bool tls = false;
    int qos = 1;
    std::size_t maxBuffered = 10000;
    std::chrono::milliseconds exitFlush{2000};
    int keepAliveSeconds = 60;
    std::optional<std::string> username;
    std::optional<std::string> password;
    std::string caFile;
    std::string certFile;
    std::string keyFile;
    std::string spoolFolder; // absolute; empty when there is none
    CSpoolLimits spoolLimits;
};

class CMqttTransport final : public CTransport {
public:
    // Makes the client; nothing goes over the network before the first Send.
    // Throws std::runtime_error when the client cannot be made.
    explicit CMqttTransport(CMqttSettings settings);
    // The same, and the end of the process flushes and spools it (one made
    // otherwise does that when it is destroyed).
    static std::shared_ptr<CMqttTransport> Make(CMqttSettings settings);
    // Spools what is still unacknowledged, like Shutdown(0).
    ~CMqttTransport() override;
    CMqttTransport(const CMqttTransport&) = delete;
    CMqttTransport& operator=(const CMqttTransport&) = delete;

    // Throws std::invalid_argument for a destination or reply address that
    // cannot be an MQTT topic, std::runtime_error when the buffer is full,
    // the broker refused the credentials or the certificate, or after
    // Shutdown.
    std::chrono::milliseconds ExitFlushBound() const override { return settings.exitFlush; }

protected:
    void DoSend(SentMessage message) override;
    bool DoFlush(std::chrono::milliseconds timeout) override;
    bool DoShutdown(std::chrono::milliseconds timeout) override;
    std::string Describe() const override { return "the MQTT transport for " + settings.masked; }

private:
    friend struct CMqttCallbacks;

    // A message as it goes over the wire, converted once, by the sender.
    // Shared, so that it can be handed to Paho outside the lock while it may
    // go (acknowledged, or taken by Shutdown) meanwhile.
    struct CWireMessage {
        std::string topic;
        std::string payload;
        std::string responseTopic;    // empty: none
        std::u16string destination;   // what `topic` was made from
    };
    using CWire = std::shared_ptr<CWireMessage>;

    // Reports from Paho's threads.
    void OnConnected(std::size_t receiveMaximum); // 0: unknown
    void OnConnectionLost();
    void OnConnectFailed(int reasonCode, int code, const std::string& message);
    void OnPublished(std::uint64_t key);
    void OnPublishFailed(std::uint64_t key, int reasonCode, int packetType, int code);
    void OnTlsError(const std::string& text);

    void MakeClient();
    // The worker: connects, and hands queued messages to Paho.
    void Run();
    int StartConnect();
    // With `mutex` held: moves what the senders queued since to the end of
    // `waiting` when that is empty.
    void TakeIncoming();
    // With `mutex` held: there is a message to hand over and room for it.
    bool CanHandOver() const;
    // With `publishMutex` and `mutex` held: gives up to `limit` waiting
    // messages to Paho, unlocking `mutex` while Paho takes them.
    void HandOver(std::unique_lock<std::mutex>& lock, std::size_t limit);
    // From an acknowledgement: fills the slot it freed.
    void HandOverFromCallback();
    int Publish(std::uint64_t key, const CWireMessage& wire);
    void ScheduleConnectRetry(std::unique_lock<std::mutex>& lock); // with `mutex` held
    // With `mutex` held: whether a connection problem is news (the same one
    // again, as Paho retries, is said once).
    bool IsNewConnectProblem(const std::string& text);
    // With `mutex` held: a message given to Paho is done with (delivered, or
    // refused for good).
    void Release(std::map<std::uint64_t, CWire>::iterator found);
    // With `mutex` held: `count` messages are done with.
    void Finish(std::size_t count);
    // With `mutex` held: sets or clears why sends are refused.
    void SetRefusal(std::string text);

    const CMqttSettings settings;
    const std::uint16_t id;
    void* client = nullptr; // MQTTAsync
    std::optional<CFileSpool> spool;

    // Taken before `mutex` by whoever hands messages to Paho (the worker, or
    // Paho's own thread after an acknowledgement), so that they go in order.
    // Paho's thread only ever tries it: it must not wait for a thread that
    // may be waiting for Paho.
    std::mutex publishMutex;
    // What the worker and Paho's reports share.
    std::mutex mutex;
    // What a send takes, alone and briefly: to take a kept message to fill,
    // and to queue it. Taken after `mutex` by those that take both.
    std::mutex incomingMutex;

    // With `incomingMutex` held: messages queued by senders, oldest first,
    // until the worker or an acknowledgement takes them.
    std::vector<CWire> incoming;
    std::vector<CWire> spares; // done with, for sends to fill again
    bool workerAsleep = false; // in workChanged's wait, or about to be
    bool workerStarted = false;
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
    std::condition_variable idle;        // nothing unacknowledged any more
    std::map<std::uint64_t, CWire> handed; // given to Paho, waiting for its verdict, by key
    std::deque<CWire> waiting;             // taken from `incoming`, not yet given to Paho, in order
    std::vector<CWire> taken;              // `incoming` as it was taken, kept for its capacity
    std::vector<CWire> recycled;           // done with, not yet among `spares`
    std::size_t sparesKept = 0;            // how many `spares` held when last filled
    std::size_t window; // how many messages Paho may hold at once
    std::chrono::steady_clock::time_point nextHandOver;
    bool connectDue = true; // from the first send on
    std::chrono::steady_clock::time_point nextConnect;
    std::chrono::milliseconds connectBackoff{0};
    bool connected = false;
    bool everConnected = false;
    bool lostSinceConnected = false;
    std::string lastConnectProblem; // reported; cleared by a connection
    std::thread worker;
};

// Throws std::invalid_argument for a malformed url or unknown options.
// Without `exitSpool` nothing is spooled at the end, and spool= is refused.
std::shared_ptr<CTransport> MakeMqttTransport(const CTransportUrl& url, bool exitSpool = true);

} // namespace qel::messaging

#endif
