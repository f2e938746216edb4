// An MQTT 5 subscriber for the tests: a persistent session at QoS 1, so that
// what the broker queued for it survives a broker restart, and everything it
// received, in order of arrival.
#ifndef VXMETRICS_TESTS_MQTT_SUBSCRIBER_H
#define VXMETRICS_TESTS_MQTT_SUBSCRIBER_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace qel::testing {

struct CReceivedMessage {
    std::string topic;
    std::string payload;
    std::string responseTopic; // empty when the message had none
    std::string messageId;     // the user property "message-id"; empty when it had none
};

class CMqttSubscriber {
public:
    // Connects to `pahoUri` (tcp:// or ssl:// on 127.0.0.1) and subscribes to
    // `topicFilter`; returns once the broker granted the subscription. Throws
    // std::runtime_error if that does not happen within a few seconds.
    CMqttSubscriber(const std::string& pahoUri, const std::string& topicFilter, const std::string& caFile = "");
    ~CMqttSubscriber();
    CMqttSubscriber(const CMqttSubscriber&) = delete;
    CMqttSubscriber& operator=(const CMqttSubscriber&) = delete;

    // Waits until `done` holds for what arrived so far, or `timeout` passed;
    // returns what arrived either way.
    std::vector<CReceivedMessage> WaitUntil(const std::function<bool(const std::vector<CReceivedMessage>&)>& done,
                                            std::chrono::milliseconds timeout);
    // Waits for at least `count` messages.
    std::vector<CReceivedMessage> WaitForCount(std::size_t count, std::chrono::milliseconds timeout);

    // Reports from Paho's threads.
    void Subscribe();
    void OnSubscribed(bool granted);
    void OnMessage(CReceivedMessage message);

private:
    void* client = nullptr; // MQTTAsync
    std::string topicFilter;
    std::string caFile;
    std::mutex mutex;
    std::condition_variable changed;
    bool subscribed = false;
    bool refused = false;
    std::vector<CReceivedMessage> received;
};

} // namespace qel::testing

#endif
