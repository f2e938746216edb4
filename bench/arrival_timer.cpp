/*
 * The constructor starts libmosquitto's network thread and blocks while the callbacks carry the
 * handshake from connect to subscribe to SUBACK. After that the network thread stamps each message
 * and files the time in the slot of its number, while the benchmark thread waits on the slots or
 * reads them. One mutex guards the flags, slots and tallies that both threads touch, and one
 * condition variable announces their changes. A default time_point marks a slot as empty.
 */
#include "arrival_timer.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>

namespace qel::bench {

namespace {

constexpr std::chrono::seconds setUpTimeout{10};
constexpr int keepAliveSeconds = 60;
constexpr char numberMark[] = "seq-";

void InitialiseLibrary()
{
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

// A broker drops the older connection when a second one uses its id, so the pid separates
// processes and the counter separates timers within one.
std::string ClientId()
{
    static std::atomic<int> count{0};
    return "vxmetrics-bench-timer-" + std::to_string(getpid()) + "-" + std::to_string(++count);
}

CArrivalTimer& TimerOf(void* context) { return *static_cast<CArrivalTimer*>(context); }

void Connected(mosquitto*, void* context, int result, int, const mosquitto_property*)
{
    TimerOf(context).OnConnected(result == 0);
}

// A granted QoS of 128 or more is a refusal.
void Subscribed(mosquitto*, void* context, int, int count, const int* granted, const mosquitto_property*)
{
    TimerOf(context).OnSubscribed(count == 1 && granted[0] < 128);
}

void Message(mosquitto*, void* context, const mosquitto_message* message, const mosquitto_property*)
{
    // The length is a signed int; clamping it first keeps a negative value from turning into a
    // huge size_t.
    TimerOf(context).OnMessage(static_cast<const char*>(message->payload),
                               static_cast<std::size_t>(std::max(message->payloadlen, 0)));
}

} // namespace

CArrivalTimer::CArrivalTimer(int port, const std::string& topic, std::size_t count)
    : topic(topic), arrivals(count)
{
    InitialiseLibrary();
    // Passing this makes it the context of each callback, which TimerOf casts back.
    client = mosquitto_new(ClientId().c_str(), true, this);
    if (client == nullptr) {
        throw std::runtime_error("cannot make the timing subscriber");
    }
    mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_int_option(client, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_v5_callback_set(client, &Connected);
    mosquitto_subscribe_v5_callback_set(client, &Subscribed);
    mosquitto_message_v5_callback_set(client, &Message);

    // This only begins the connection; the thread started next completes it. The callbacks are set
    // beforehand so that no early event is missed.
    int rc = mosquitto_connect_async(client, "127.0.0.1", port, keepAliveSeconds);
    if (rc == MOSQ_ERR_SUCCESS) {
        rc = mosquitto_loop_start(client);
        loopStarted = rc == MOSQ_ERR_SUCCESS;
    }
    bool ready = false;
    if (rc == MOSQ_ERR_SUCCESS) {
        std::unique_lock<std::mutex> lock(mutex);
        // Failures set subscribeDone too, so a refusal ends the wait at once instead of after ten
        // seconds, and granted tells the cases apart. The lock is released before the cleanup
        // below, which may have to wait for a thread that is inside a callback.
        ready = changed.wait_for(lock, setUpTimeout, [this] { return subscribeDone; }) && granted;
    }
    if (!ready) {
        const std::string reason = rc == MOSQ_ERR_SUCCESS ? "no SUBACK granting it" : mosquitto_strerror(rc);
        // A constructor that throws gets no destructor call, so the thread and client are released
        // here, the thread first because it uses the client.
        if (loopStarted) {
            mosquitto_loop_stop(client, true);
        }
        mosquitto_destroy(client);
        client = nullptr;
        throw std::runtime_error("the timing subscriber could not subscribe at port " + std::to_string(port) + ": " +
                                 reason);
    }
}

CArrivalTimer::~CArrivalTimer()
{
    if (client == nullptr) {
        return;
    }
    // After a successful disconnect the network thread ends by itself and is simply joined;
    // otherwise it has to be forced to stop.
    const bool disconnecting = mosquitto_disconnect(client) == MOSQ_ERR_SUCCESS;
    if (loopStarted) {
        mosquitto_loop_stop(client, !disconnecting);
    }
    mosquitto_destroy(client);
}

void CArrivalTimer::OnConnected(bool succeeded)
{
    bool subscribing = false;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        connectDone = true;
        subscribing = succeeded && !subscribeDone;
        if (!succeeded) {
            subscribeDone = true;
        }
    }
    // Done outside the lock, since OnSubscribed takes the same non-recursive mutex. A request that
    // could not be sent gets no SUBACK, so it is reported as a refusal.
    if (subscribing && mosquitto_subscribe_v5(client, nullptr, topic.c_str(), 1, 0, nullptr) != MOSQ_ERR_SUCCESS) {
        OnSubscribed(false);
    }
    changed.notify_all();
}

void CArrivalTimer::OnSubscribed(bool wasGranted)
{
    {
        const std::lock_guard<std::mutex> lock(mutex);
        subscribeDone = true;
        granted = wasGranted;
    }
    changed.notify_all();
}

void CArrivalTimer::OnMessage(const char* payload, std::size_t length)
{
    // Read before parsing and locking, so that neither adds to the measured latency.
    const Clock::time_point now = Clock::now();
    const std::string text(payload, length);
    const std::size_t mark = text.find(numberMark);
    std::size_t number = 0;
    std::size_t digits = 0;
    // "seq-42" followed by a non-digit gives 42. Without the mark the loop starts at the end and
    // finds no digits. Stopping at nine digits keeps the number below 1,000,000,000.
    for (std::size_t at = mark == std::string::npos ? length : mark + std::strlen(numberMark);
         at < length && text[at] >= '0' && text[at] <= '9' && digits < 9; ++at, ++digits) {
        number = number * 10 + static_cast<std::size_t>(text[at] - '0');
    }
    {
        const std::lock_guard<std::mutex> lock(mutex);
        // The range test must come before the slot is read. A repeated number, which QoS 1
        // permits, keeps its first arrival time.
        if (digits == 0 || number >= arrivals.size() || arrivals[number] != Clock::time_point()) {
            ++unexpected;
        } else {
            arrivals[number] = now;
            ++arrived;
        }
    }
    changed.notify_all();
}

bool CArrivalTimer::WaitForFirst(std::size_t count, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout, [&] {
        // Slots are checked rather than the arrived tally: after numbers 0, 1 and 5 the tally is
        // 3, yet number 2 is still awaited. A count beyond the slots means all of them, and 0
        // succeeds at once.
        const std::size_t end = std::min(count, arrivals.size());
        return std::all_of(arrivals.begin(), arrivals.begin() + static_cast<std::ptrdiff_t>(end),
                           [](Clock::time_point at) { return at != Clock::time_point(); });
    });
}

CArrivalTimer::Clock::time_point CArrivalTimer::ArrivalOf(std::size_t number)
{
    const std::lock_guard<std::mutex> lock(mutex);
    return number < arrivals.size() ? arrivals[number] : Clock::time_point();
}

std::size_t CArrivalTimer::Arrived()
{
    const std::lock_guard<std::mutex> lock(mutex);
    return arrived;
}

std::size_t CArrivalTimer::Unexpected()
{
    const std::lock_guard<std::mutex> lock(mutex);
    return unexpected;
}

} // namespace qel::bench
