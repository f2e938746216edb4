// An AMQP 0-9-1 broker client for the delivery core, through rabbitmq-c:
// routing keys from addresses, persistent messages published mandatory on a
// channel in confirm mode, credentials and TLS, the broker's acks, nacks and
// returns as the core's verdicts, and the nodes of a cluster tried in turn.
//
// A rabbitmq-c connection is not safe to share between threads: the
// connection thread (connectionloop.h), its I/O thread, owns it. It connects,
// waits on the socket and a wake-up, and carries the traffic; publishes from
// other threads reach it through a queue, and one made from within a
// confirmation (on the I/O thread) goes at once. Opening a connection is in
// rabbitconnect.cpp, the traffic of one that is up in rabbittraffic.cpp.
#ifndef QEL_PLATFORM_MESSAGING_RABBITCLIENT_H
#define QEL_PLATFORM_MESSAGING_RABBITCLIENT_H

#include "messaging/amqp/amqpsettings.h"
#include "messaging/core/brokerclient.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

struct amqp_connection_state_t_;
struct amqp_frame_t_;

namespace qel::messaging {

// How many messages the client holds unconfirmed: AMQP 0-9-1 brokers name
// no bound of their own.
constexpr std::size_t amqpWindow = 1000;

class CRabbitClient final : public CBrokerClient {
public:
    CRabbitClient(const CAmqpSettings& settings, CBrokerEvents& events); // throws std::runtime_error
    ~CRabbitClient() override;
    CRabbitClient(const CRabbitClient&) = delete;
    CRabbitClient& operator=(const CRabbitClient&) = delete;

    // A routing key, or a reply-to address.
    void WireAddress(const std::u16string& address, const char* what, std::string& wire) const override;
    void NameConnectionThread() const override;
    // Tries the nodes one after the other, from the one after the node of
    // the last connection, until one takes the connection.
    bool Open(const std::atomic<bool>& stopping) override;
    void Serve(const std::atomic<bool>& stopping) override;
    // True when the broker closed the publishing channel.
    bool Close(bool stopping) override;
    void Wake() override; // through `wakeFd`
    void Cut() override;  // shuts the socket down
    // From another thread, queued for the I/O thread; from a confirmation,
    // at once.
    bool Publish(std::uint64_t key, const CWireMessage& message) override;

private:
    // A message handed over by another thread, waiting for the I/O thread.
    struct CQueued {
        std::uint64_t key = 0;
        std::string destination;
        std::string replyAddress;
        std::string id;
        std::string payload;
    };
    // Why a connection attempt failed.
    struct CConnectProblem {
        std::string text;                // for the user, without the url
        bool credentialsRefused = false; // the broker refused the login
        bool certificate = false;        // the TLS certificate did not pass
        bool answered = false;           // a broker answered, and refused
    };

    // Opens a connection to `host`: login, the publishing channel in
    // confirm mode, the exchange checked. False, with why, if it failed.
    bool OpenNode(const CAmqpHost& host, CConnectProblem& problem, const std::atomic<bool>& stopping);
    // A TCP connection to `host`, made without blocking so that a stop ends
    // the wait at once: its descriptor (non-blocking), or -1 with why.
    int ConnectTcp(const CAmqpHost& host, CConnectProblem& problem, const std::atomic<bool>& stopping);
    // Closes the connection; everything on its way comes back as lost.
    void EndConnection(bool polite);

    // On the I/O thread, with a connection up.
    void HandleFrame(const amqp_frame_t_& frame);
    void OnAck(std::uint64_t tag, bool multiple);
    void OnNack(std::uint64_t tag, bool multiple);
    void PublishQueued();
    bool PublishNow(std::uint64_t key, std::string_view destination, std::string_view replyAddress,
                    std::string_view id, std::string_view payload);
    // Whether messages may go to `destination`: with declare=quorum its
    // queue is declared first, once per connection. Empty if they may,
    // else why not (the message is refused for good).
    std::string Declared(std::string_view destination);
    // A failure the connection cannot go on after, with why.
    void Broke(std::string why);

    const CAmqpSettings settings;
    CBrokerEvents& events;
    int wakeFd = -1; // an eventfd: something was queued, or the stop came

    // What other threads hand to the I/O thread.
    std::mutex queueMutex;
    std::vector<CQueued> queued;
    bool up = false; // a connection takes publishes

    std::mutex socketMutex;
    int socketFd = -1; // of the connection being made or up, for Cut; with socketMutex held

    // On the I/O thread only.
    std::size_t next = 0;      // the node tried next
    bool reconnecting = false; // a connection was lost and none is up again yet
    amqp_connection_state_t_* connection = nullptr;
    bool broken = false;     // the connection cannot go on
    std::string brokenWhy;   // what broke it, when the broker said
    bool wrote = false;      // something went to the broker since the I/O thread last slept
    std::uint64_t nextTag = 1;                      // the delivery tag of the next publish
    std::map<std::uint64_t, std::uint64_t> inFlight; // delivery tags to keys, not yet confirmed
    std::vector<std::uint64_t> stranded;            // keys taken from `queued` that did not go
    // Why each message the broker returned could not go, oldest first: the
    // broker sends a return before the ack of the message it returns.
    std::deque<std::string> returns;
    std::map<std::string, std::string, std::less<>> declarations; // destination: why it may not go
    std::vector<std::uint64_t> confirmedKeys; // scratch for OnAck
    std::vector<CQueued> taken;               // scratch for PublishQueued
};

} // namespace qel::messaging

#endif
