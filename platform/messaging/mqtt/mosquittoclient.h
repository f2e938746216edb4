// An MQTT 5 broker client for the delivery core, through libmosquitto: topics
// from addresses, the reply address as the response topic, credentials and
// TLS, which of the broker's reason codes are final, and libmosquitto's
// network loop, run on the connection thread for one connection at a time.
#ifndef QEL_PLATFORM_MESSAGING_MOSQUITTOCLIENT_H
#define QEL_PLATFORM_MESSAGING_MOSQUITTOCLIENT_H

#include "messaging/core/brokerclient.h"
#include "messaging/mqtt/mqttsettings.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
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
    // Throws std::runtime_error when libmosquitto cannot make the client;
    // nothing goes over the network before Open.
    CMosquittoClient(const CMqttSettings& settings, CBrokerEvents& events);
    ~CMosquittoClient() override { Release(); }
    CMosquittoClient(const CMosquittoClient&) = delete;
    CMosquittoClient& operator=(const CMosquittoClient&) = delete;

    void WireAddress(const std::u16string& address, const char* what, std::string& topic) const override;
    bool Publish(std::uint64_t key, const CWireMessage& message) override;
    void NameConnectionThread() const override;
    // Connects without waiting, then runs the network loop until the broker
    // answers, the connect times out or the connection fails.
    bool Open(const std::atomic<bool>& stopping) override;
    void Serve(const std::atomic<bool>& stopping) override;
    bool Close(bool stopping) override;
    // libmosquitto's disconnect, which wakes its loop through its socket pair.
    void Wake() override;
    void Release() override;

private:
    friend struct CMosquittoCallbacks;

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
    // acknowledgement (on the connection thread) finds the id.
    std::mutex inFlightMutex;
    std::unordered_map<int, std::uint64_t> inFlight;
    // At QoS 0: the keys of the messages libmosquitto has not written yet, in
    // the order it writes them. Not held across a publish: the write that
    // reports one cannot come before the key is there.
    std::deque<std::uint64_t> unwritten;

    // On the connection thread only.
    int loopResult = 0;           // of the network loop's last run, a MOSQ_ERR_ code
    bool sessionUp = false;       // CONNACK came with success
    bool failureTold = false;     // this attempt's failure was told already
    bool reconnecting = false;    // a connection was lost and none is up again yet
};

} // namespace qel::messaging

#endif
