/*
 * Publishes messages through libmosquitto with a bounded number awaiting their verdict. The
 * constructor starts the network loop's thread and waits for the broker's answer; after that the
 * loop thread reports through OnConnected and OnVerdict while the caller runs Publish and Drain.
 * Both sides meet in the in-flight count and the failure count, guarded by one mutex, with one
 * condition variable for all waits. A failure is never cleared, so it also fails later calls that
 * have something to send.
 */
#include "mosquitto_clients.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>

namespace qel::bench {

namespace {

constexpr std::chrono::seconds setUpTimeout{10};
constexpr int keepAliveSeconds = 60;

// As the bare Paho publisher takes it: never more than this many in flight,
// and when the broker names no receive maximum, the one MQTT implies.
constexpr std::size_t maxWindow = 1000;
constexpr std::size_t impliedReceiveMaximum = 65535;

void InitialiseLibrary()
{
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

std::string ClientId()
{
    // Process id and counter keep the ids apart, because a broker ends an existing session when a
    // second client connects under the same id.
    static std::atomic<int> count{0};
    return "vxmetrics-bench-mosquitto-" + std::to_string(getpid()) + "-" + std::to_string(++count);
}

// The context is the `this` pointer that the constructor gave to mosquitto_new.
CBareMosquittoPublisher& PublisherOf(void* context) { return *static_cast<CBareMosquittoPublisher*>(context); }

void Connected(mosquitto*, void* context, int result, int, const mosquitto_property* properties)
{
    std::size_t receiveMaximum = impliedReceiveMaximum;
    std::uint16_t given = 0;
    // Returns null when the CONNACK lacks the property, and the implied maximum then stands.
    if (mosquitto_property_read_int16(properties, MQTT_PROP_RECEIVE_MAXIMUM, &given, false) != nullptr) {
        receiveMaximum = given;
    }
    PublisherOf(context).OnConnected(result == 0, receiveMaximum);
}

// A reason code of 128 or more is a refusal (MQTT 5).
void Published(mosquitto*, void* context, int, int reasonCode, const mosquitto_property*)
{
    PublisherOf(context).OnVerdict(reasonCode < 128);
}

} // namespace

CBareMosquittoPublisher::CBareMosquittoPublisher(int port, int qos) : qos(qos)
{
    InitialiseLibrary();
    client = mosquitto_new(ClientId().c_str(), true, this);
    if (client == nullptr) {
        throw std::runtime_error("cannot make the bare libmosquitto publisher");
    }
    // Options and callbacks are set before the loop starts, so that the CONNECT goes out as MQTT 5
    // and its answer finds a handler.
    mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_int_option(client, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_v5_callback_set(client, &Connected);
    mosquitto_publish_v5_callback_set(client, &Published);

    int rc = mosquitto_connect_async(client, "127.0.0.1", port, keepAliveSeconds);
    if (rc == MOSQ_ERR_SUCCESS) {
        rc = mosquitto_loop_start(client);
        loopStarted = rc == MOSQ_ERR_SUCCESS;
    }
    bool connected = false;
    if (rc == MOSQ_ERR_SUCCESS) {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate also covers an answer that came before this wait began. A refusal sets
        // connectDone too, so it ends the wait without using up the timeout.
        connected = changed.wait_for(lock, setUpTimeout, [this] { return connectDone; }) && connectSucceeded;
    }
    if (!connected) {
        const std::string reason = rc == MOSQ_ERR_SUCCESS ? "no CONNACK" : mosquitto_strerror(rc);
        // The destructor does not run when a constructor throws, so the clean-up is done here:
        // first the thread that calls back into this object, then the client.
        if (loopStarted) {
            mosquitto_loop_stop(client, true);
        }
        mosquitto_destroy(client);
        client = nullptr;
        throw std::runtime_error("the bare libmosquitto publisher could not connect to port " + std::to_string(port) +
                                 ": " + reason);
    }
}

CBareMosquittoPublisher::~CBareMosquittoPublisher()
{
    if (client == nullptr) {
        return;
    }
    // A clean DISCONNECT ends the network loop by itself; without one the
    // loop is stopped by force.
    const bool disconnecting = mosquitto_disconnect(client) == MOSQ_ERR_SUCCESS;
    if (loopStarted) {
        // Joins the loop thread, so no callback can touch the mutex or the counts once the members
        // are destroyed.
        mosquitto_loop_stop(client, !disconnecting);
    }
    mosquitto_destroy(client);
}

void CBareMosquittoPublisher::OnConnected(bool succeeded, std::size_t receiveMaximum)
{
    {
        const std::lock_guard<std::mutex> lock(mutex);
        connectDone = true;
        connectSucceeded = succeeded;
        // A broker's 20 stays 20, 65535 becomes 1000, and 0 becomes 1, as a window of 0 would
        // block Publish for good.
        window = std::min(std::max<std::size_t>(receiveMaximum, 1), maxWindow);
    }
    changed.notify_all();
}

void CBareMosquittoPublisher::OnVerdict(bool succeeded)
{
    bool wake = false;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (inFlight > 0) {
            --inFlight;
        }
        if (!succeeded) {
            ++failures;
        }
        // Wakes a waiter only when its condition may have changed: a publisher waiting for room, a
        // drain that needs zero, or a failure. Other verdicts skip the notification.
        wake = publisherWaiting || inFlight == 0 || !succeeded;
    }
    if (wake) {
        changed.notify_all();
    }
}

bool CBareMosquittoPublisher::Publish(const std::string& topic, const std::string& payload, std::size_t count)
{
    for (std::size_t sent = 0; sent < count; ++sent) {
        {
            std::unique_lock<std::mutex> lock(mutex);
            if (inFlight >= window && failures == 0) {
                publisherWaiting = true;
                changed.wait(lock, [this] { return inFlight < window || failures != 0; });
                publisherWaiting = false;
            }
            if (failures != 0) {
                return false;
            }
            // Counted before the message is handed over, because its verdict may arrive before the
            // publish call returns. Counted afterwards, that verdict would find nothing to take
            // off, and Drain would wait for a message already settled.
            ++inFlight;
        }
        if (mosquitto_publish_v5(client, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos,
                                 false, nullptr) != MOSQ_ERR_SUCCESS) {
            const std::lock_guard<std::mutex> lock(mutex);
            // A refused message gets no verdict, so its place is given back here.
            --inFlight;
            ++failures;
            return false;
        }
    }
    return true;
}

bool CBareMosquittoPublisher::Drain(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex);
    // A failure does not end this wait; the remaining messages still get their time to settle.
    const bool settled = changed.wait_for(lock, timeout, [this] { return inFlight == 0; });
    return settled && failures == 0;
}

} // namespace qel::bench
