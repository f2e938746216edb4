// An MQTT 5 broker client for the delivery core, through libmosquitto: topics
// from addresses, the reply address as the response topic, credentials and
// TLS, which of the broker's reason codes are final, and a network thread of
// its own that connects, reconnects with a backoff and carries the traffic.
#ifndef QEL_PLATFORM_MESSAGING_MOSQUITTOCLIENT_H
#define QEL_PLATFORM_MESSAGING_MOSQUITTOCLIENT_H

#include "messaging/core/brokerclient.h"
#include "messaging/mqtt/mqttsettings.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

struct mosquitto;
struct mqtt5__property;

namespace qel::messaging {

// How many messages the client holds unacknowledged until the broker names
// its receive maximum (mosquitto's default), and at most.
constexpr std::size_t mqttStartWindow = 20;
constexpr std::size_t mqttMaxWindow = 1000;

class CMosquittoClient final : public CBrokerClient {
public:
    // Makes the client; nothing goes over the network before Connect.
    // Throws std::runtime_error when it cannot be made.
    CMosquittoClient(const CMqttSettings& settings, CBrokerEvents& events);
    ~CMosquittoClient() override;
    CMosquittoClient(const CMosquittoClient&) = delete;
    CMosquittoClient& operator=(const CMosquittoClient&) = delete;

    void WireAddress(const std::u16string& address, const char* what, std::string& wire) const override;
    bool Connect() override;
    bool Publish(std::uint64_t key, const CWireMessage& message) override;
    void Disconnect(std::chrono::steady_clock::time_point deadline) override;

private:
    friend struct CMosquittoCallbacks;

    // The network thread: connects, carries the traffic, and after a failure
    // or a loss waits and connects again, until Disconnect.
    void Run();
    // Waits `backoff` (doubling it, up to a bound) unless Disconnect comes.
    void Pause(std::chrono::milliseconds& backoff);
    void OnConnect(int reasonCode, const mqtt5__property* properties);
    void OnPublish(int mid, int reasonCode);
    void OnLog(int level, const char* text);
    // The connection ended (or never came): tells the core once, and gives
    // back what libmosquitto will not send again.
    void Ended(int rc);

    const CMqttSettings settings;
    CBrokerEvents& events;
    struct mosquitto* client = nullptr;

    // At QoS 1 and 2: message ids libmosquitto gave to the messages in its
    // hands, to the core's keys. Held across a publish, so that its
    // acknowledgement (on the network thread) finds the id.
    std::mutex inFlightMutex;
    std::unordered_map<int, std::uint64_t> inFlight;
    // At QoS 0: the keys of the messages libmosquitto has not written yet, in
    // the order it writes them. Not held across a publish: the write that
    // reports one cannot come before the key is there.
    std::deque<std::uint64_t> unwritten;

    std::mutex stateMutex;
    std::condition_variable stopChanged;
    bool stopping = false; // with stateMutex held
    std::thread network;

    // On the network thread only.
    bool sessionUp = false;       // CONNACK came with success
    bool failureTold = false;     // this attempt's failure was told already
    bool reconnecting = false;    // a connection was lost and none is up again yet
};

} // namespace qel::messaging

#endif
