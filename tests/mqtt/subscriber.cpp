/*
 * Runs a Paho asynchronous client and gathers what it receives for a test thread to wait on. The
 * constructor starts the connection and blocks; Paho's thread then calls Connected, which
 * subscribes, and the outcome reaches OnSubscribed, which wakes the constructor. Later messages go
 * through MessageArrived to OnMessage, which wakes WaitUntil. One mutex guards the two outcome
 * flags and the received list, and one condition variable announces changes to either.
 */
#include "mqtt/subscriber.h"

#include <MQTTAsync.h>
#include <MQTTProperties.h>

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <stdexcept>

namespace qel::testing {

namespace {

// Covers connecting and subscribing together. No connect failure callback is set, so a broker that
// cannot be reached shows up as this timeout.
constexpr std::chrono::seconds subscribeTimeout{10};
constexpr unsigned sessionExpirySeconds = 3600;

CMqttSubscriber& Of(void* context) { return *static_cast<CMqttSubscriber*>(context); }

// Paho calls this after automatic reconnects too, so the subscription is requested again each
// time.
void Connected(void* context, char*) { Of(context).Subscribe(); }

void Subscribed(void* context, MQTTAsync_successData5* data)
{
    // MQTT 5 reason codes from 0x80 up are errors; lower ones grant the subscription, so a granted
    // QoS of 1 passes.
    Of(context).OnSubscribed(data == nullptr || data->reasonCode < MQTTREASONCODE_UNSPECIFIED_ERROR);
}

void SubscribeFailed(void* context, MQTTAsync_failureData5*) { Of(context).OnSubscribed(false); }

int MessageArrived(void* context, char* topic, int topicLength, MQTTAsync_message* message)
{
    CReceivedMessage received;
    // Paho passes length 0 for an ordinary null-terminated topic and a real length only when the
    // topic contains a null character.
    received.topic = topicLength > 0 ? std::string(topic, static_cast<std::size_t>(topicLength)) : std::string(topic);
    received.payload.assign(static_cast<const char*>(message->payload), static_cast<std::size_t>(message->payloadlen));
    if (MQTTProperty* response = MQTTProperties_getProperty(&message->properties, MQTTPROPERTY_CODE_RESPONSE_TOPIC)) {
        received.responseTopic.assign(response->value.data.data, static_cast<std::size_t>(response->value.data.len));
    }
    for (int index = 0; index < message->properties.count; ++index) {
        const MQTTProperty& property = message->properties.array[index];
        if (property.identifier == MQTTPROPERTY_CODE_USER_PROPERTY &&
            std::string(property.value.data.data, static_cast<std::size_t>(property.value.data.len)) == "message-id") {
            received.messageId.assign(property.value.value.data, static_cast<std::size_t>(property.value.value.len));
        }
    }
    // Returning 1 tells Paho that the message was taken, which makes freeing both buffers this
    // function's duty. Everything needed is copied out before this point.
    MQTTAsync_freeMessage(&message);
    MQTTAsync_free(topic);
    Of(context).OnMessage(std::move(received));
    return 1;
}

std::string SubscriberId()
{
    // A broker drops the older connection when a client id is used twice. The process id separates
    // test processes, the counter the subscribers within one.
    static std::atomic<int> count{0};
    return "vxmetrics-test-subscriber-" + std::to_string(getpid()) + "-" + std::to_string(++count);
}

} // namespace

CMqttSubscriber::CMqttSubscriber(const std::string& pahoUri, const std::string& topicFilter, const std::string& caFile)
    : topicFilter(topicFilter), caFile(caFile)
{
    MQTTAsync_createOptions create = MQTTAsync_createOptions_initializer5;
    MQTTAsync handle = nullptr;
    if (MQTTAsync_createWithOptions(&handle, pahoUri.c_str(), SubscriberId().c_str(), MQTTCLIENT_PERSISTENCE_NONE,
                                    nullptr, &create) != MQTTASYNC_SUCCESS) {
        throw std::runtime_error("cannot make the test subscriber for " + pahoUri);
    }
    client = handle;
    MQTTAsync_setCallbacks(client, this, nullptr, &MessageArrived, nullptr);
    MQTTAsync_setConnected(client, this, &Connected);

    // A session that outlives the connection, so that the broker keeps what
    // arrives while this subscriber reconnects.
    MQTTProperties properties = MQTTProperties_initializer;
    MQTTProperty expiry{};
    expiry.identifier = MQTTPROPERTY_CODE_SESSION_EXPIRY_INTERVAL;
    expiry.value.integer4 = sessionExpirySeconds;
    MQTTProperties_add(&properties, &expiry);

    MQTTAsync_connectOptions options = MQTTAsync_connectOptions_initializer5;
    options.cleanstart = 0;
    options.keepAliveInterval = 20;
    options.automaticReconnect = 1;
    options.minRetryInterval = 1;
    options.maxRetryInterval = 1;
    options.connectProperties = &properties;
    MQTTAsync_SSLOptions ssl = MQTTAsync_SSLOptions_initializer;
    if (!this->caFile.empty()) {
        ssl.trustStore = this->caFile.c_str();
        ssl.verify = 1;
        options.ssl = &ssl;
    }
    const int rc = MQTTAsync_connect(client, &options);
    // Paho copied the properties during the connect call, so the local list can go even though the
    // connection is still being made.
    MQTTProperties_free(&properties);

    std::unique_lock<std::mutex> lock(mutex);
    if (rc != MQTTASYNC_SUCCESS ||
        !changed.wait_for(lock, subscribeTimeout, [this] { return subscribed || refused; }) || refused) {
        // Unlocked first, so that a callback waiting for the mutex can finish while the client is
        // destroyed. The destructor does not run when a constructor throws, so the client must be
        // released here.
        lock.unlock();
        MQTTAsync_destroy(&handle);
        client = nullptr;
        throw std::runtime_error("the test subscriber could not subscribe to " + topicFilter + " at " + pahoUri);
    }
}

CMqttSubscriber::~CMqttSubscriber()
{
    if (client != nullptr) {
        MQTTAsync handle = client;
        // Destroyed in the body, while the mutex and list that the callbacks use still exist.
        MQTTAsync_destroy(&handle);
    }
}

void CMqttSubscriber::Subscribe()
{
    MQTTAsync_responseOptions response = MQTTAsync_responseOptions_initializer;
    response.onSuccess5 = &Subscribed;
    response.onFailure5 = &SubscribeFailed;
    response.context = this;
    if (MQTTAsync_subscribe(client, topicFilter.c_str(), 1, &response) != MQTTASYNC_SUCCESS) {
        OnSubscribed(false);
    }
}

void CMqttSubscriber::OnSubscribed(bool granted)
{
    const std::lock_guard<std::mutex> lock(mutex);
    (granted ? subscribed : refused) = true;
    changed.notify_all();
}

void CMqttSubscriber::OnMessage(CReceivedMessage message)
{
    const std::lock_guard<std::mutex> lock(mutex);
    received.push_back(std::move(message));
    changed.notify_all();
}

std::vector<CReceivedMessage> CMqttSubscriber::WaitUntil(
    const std::function<bool(const std::vector<CReceivedMessage>&)>& done, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate runs with the mutex held, so it must not call this object's waiting methods,
    // which would lock it again.
    changed.wait_for(lock, timeout, [&] { return done(received); });
    return received;
}

std::vector<CReceivedMessage> CMqttSubscriber::WaitForCount(std::size_t count, std::chrono::milliseconds timeout)
{
    // Counts from construction, not from this call: after two earlier messages, a count of 3 waits
    // for one more.
    return WaitUntil([count](const std::vector<CReceivedMessage>& all) { return all.size() >= count; }, timeout);
}

} // namespace qel::testing
