/*
 * Wraps two asynchronous Paho clients speaking MQTT 5: a subscriber that counts and compares
 * arrivals, and a publisher that keeps a bounded number of messages in flight. Both constructors
 * block until a Paho callback reports the outcome of the set-up, or throw. The plain callback
 * functions get the object back from the context pointer and pass the event to its On... methods,
 * which update the state under the mutex and signal the condition variable changed. For the
 * publisher, Publish and OnVerdict hand out the slots of the window, Send gives one message to
 * Paho, and Drain waits for the last verdicts.
 */
#include "paho_clients.h"

#include <MQTTAsync.h>
#include <MQTTProperties.h>
#include <MQTTReasonCodes.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace qel::bench {

namespace {

// Bounds the wait in each constructor, so an unresponsive broker leads to an exception and not to
// a hang.
constexpr std::chrono::seconds setUpTimeout{10};

// As the library's transport takes it: never more than this many in flight,
// and when the broker names no receive maximum, the one MQTT implies.
constexpr std::size_t maxWindow = 1000;
constexpr std::size_t impliedReceiveMaximum = 65535;
// Publish and OnVerdict keep at most maxWindow messages with Paho, so 2000 leaves a whole window
// to spare.
constexpr int pahoBufferedMessages = static_cast<int>(2 * maxWindow);
// The largest value the two-byte property can carry.
constexpr unsigned short subscriberReceiveMaximum = 65535;

// A broker drops a connected client when another connects under the same id, so each needs its
// own: the pid separates processes, the counter the clients within one. In process 4711 a
// subscriber made first ends in subscriber-4711-1 and a publisher made next in bare-4711-2, as
// both roles share the counter.
std::string ClientId(const char* role)
{
    static std::atomic<int> count{0};
    return std::string("vxmetrics-bench-") + role + "-" + std::to_string(getpid()) + "-" + std::to_string(++count);
}

// --- the subscriber's callbacks -----------------------------------------------

CArrivalCounter& CounterOf(void* context) { return *static_cast<CArrivalCounter*>(context); }

// Runs on Paho's thread. Returning 1 tells Paho that the message was taken, which makes freeing it
// and the topic this function's duty; 0 would have it delivered again. The payload is looked at
// before it is freed.
int MessageArrived(void* context, char* topic, int, MQTTAsync_message* message)
{
    CounterOf(context).OnMessage(message->payload, static_cast<std::size_t>(message->payloadlen));
    MQTTAsync_freeMessage(&message);
    MQTTAsync_free(topic);
    return 1;
}

// Refusals start at 0x80, the unspecified error: a granted QoS of 1 passes, while 0x87, not
// authorized, does not. Missing data counts as granted.
void Subscribed(void* context, MQTTAsync_successData5* data)
{
    // For one topic filter, the reason code is the granted QoS or a refusal.
    CounterOf(context).OnSubscribed(data == nullptr || data->reasonCode < MQTTREASONCODE_UNSPECIFIED_ERROR);
}

void SubscribeFailed(void* context, MQTTAsync_failureData5*) { CounterOf(context).OnSubscribed(false); }

void CounterConnectFailed(void* context, MQTTAsync_failureData5*) { CounterOf(context).OnSubscribed(false); }

// --- the publisher's callbacks ------------------------------------------------

CBarePahoPublisher& PublisherOf(void* context) { return *static_cast<CBarePahoPublisher*>(context); }

void PublisherConnected(void* context, MQTTAsync_successData5* data)
{
    // Stays in force when the answer carries no such property; OnConnected then cuts 65535 down to
    // maxWindow.
    std::size_t receiveMaximum = impliedReceiveMaximum;
    if (data != nullptr && MQTTProperties_hasProperty(&data->properties, MQTTPROPERTY_CODE_RECEIVE_MAXIMUM)) {
        receiveMaximum = static_cast<std::size_t>(
            MQTTProperties_getNumericValue(&data->properties, MQTTPROPERTY_CODE_RECEIVE_MAXIMUM));
    }
    PublisherOf(context).OnConnected(true, receiveMaximum);
}

void PublisherConnectFailed(void* context, MQTTAsync_failureData5*) { PublisherOf(context).OnConnected(false, 0); }

void Published(void* context, MQTTAsync_successData5*) { PublisherOf(context).OnVerdict(true); }

void PublishFailed(void* context, MQTTAsync_failureData5*) { PublisherOf(context).OnVerdict(false); }

} // namespace

// --- CArrivalCounter ------------------------------------------------------------

CArrivalCounter::CArrivalCounter(const std::string& pahoUri, const std::string& topic, int qos,
                                 std::string expectedPayload, Completed completed)
    : topic(topic), qos(qos), expectedPayload(std::move(expectedPayload)), completed(std::move(completed))
{
    MQTTAsync_createOptions create = MQTTAsync_createOptions_initializer5;
    MQTTAsync handle = nullptr;
    if (MQTTAsync_createWithOptions(&handle, pahoUri.c_str(), ClientId("subscriber").c_str(),
                                    MQTTCLIENT_PERSISTENCE_NONE, nullptr, &create) != MQTTASYNC_SUCCESS) {
        throw std::runtime_error("cannot make the subscriber for " + pahoUri);
    }
    // Set before connecting, because the success callback subscribes through this member from
    // Paho's thread.
    client = handle;
    int rc = MQTTAsync_setCallbacks(client, this, nullptr, &MessageArrived, nullptr);

    // Subscribes as soon as the connection is made.
    if (rc == MQTTASYNC_SUCCESS) {
        // The broker sends a subscriber no more unacknowledged messages at a
        // time than it says it takes; without a receive maximum of its own,
        // mosquitto would hold it to the 20 of its configuration, and the
        // counting would be what limits a run.
        MQTTProperties properties = MQTTProperties_initializer;
        MQTTProperty receiveMaximum{};
        receiveMaximum.identifier = MQTTPROPERTY_CODE_RECEIVE_MAXIMUM;
        receiveMaximum.value.integer2 = subscriberReceiveMaximum;
        MQTTProperties_add(&properties, &receiveMaximum);

        MQTTAsync_connectOptions options = MQTTAsync_connectOptions_initializer5;
        options.cleanstart = 1;
        options.keepAliveInterval = 60;
        options.connectProperties = &properties;
        // Captures nothing, so that it converts to the C function pointer Paho wants; the counter
        // comes in through context.
        options.onSuccess5 = [](void* context, MQTTAsync_successData5*) {
            CArrivalCounter& counter = CounterOf(context);
            MQTTAsync_responseOptions response = MQTTAsync_responseOptions_initializer;
            response.onSuccess5 = &Subscribed;
            response.onFailure5 = &SubscribeFailed;
            response.context = context;
            if (MQTTAsync_subscribe(counter.client, counter.topic.c_str(), counter.qos, &response) !=
                MQTTASYNC_SUCCESS) {
                // A subscribe that Paho refuses outright brings no callback, so the refusal is
                // reported here; otherwise the constructor would wait out its full timeout.
                counter.OnSubscribed(false);
            }
        };
        options.onFailure5 = &CounterConnectFailed;
        options.context = this;
        rc = MQTTAsync_connect(client, &options);
        MQTTProperties_free(&properties);
    }

    std::unique_lock<std::mutex> lock(mutex);
    if (rc != MQTTASYNC_SUCCESS ||
        !changed.wait_for(lock, setUpTimeout, [this] { return subscribed || refused; }) || refused) {
        // The callbacks take this mutex too, so it is released before the client is destroyed. The
        // destroying has to happen here, since a constructor that throws gets no destructor call.
        lock.unlock();
        MQTTAsync_destroy(&handle);
        client = nullptr;
        throw std::runtime_error("the subscriber could not subscribe to " + topic + " at " + pahoUri);
    }
}

CArrivalCounter::~CArrivalCounter()
{
    if (client != nullptr) {
        // MQTTAsync_destroy takes the handle's address and clears it, hence the copy.
        MQTTAsync handle = client;
        MQTTAsync_destroy(&handle);
    }
}

// Call this before the first message is sent: what arrived earlier is wiped from the count. The
// count must be at least 1, as completion is noticed only on an arrival.
void CArrivalCounter::Expect(std::size_t count)
{
    const std::lock_guard<std::mutex> lock(mutex);
    complete = false;
    arrived = 0;
    mismatched = 0;
    expected = count;
}

// True says only that the expected number arrived; messages with a wrong payload count as well, so
// Mismatched has to be checked separately.
bool CArrivalCounter::WaitForAll(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout, [this] { return complete; });
}

// Meaningful once WaitForAll has returned true; Expect leaves the time of the previous run in
// place.
std::chrono::steady_clock::time_point CArrivalCounter::CompletedAt() const
{
    const std::lock_guard<std::mutex> lock(mutex);
    return completedAt;
}

void CArrivalCounter::OnSubscribed(bool granted)
{
    {
        const std::lock_guard<std::mutex> lock(mutex);
        (granted ? subscribed : refused) = true;
    }
    changed.notify_all();
}

void CArrivalCounter::OnMessage(const void* payload, std::size_t length)
{
    // The length is compared first, so memcmp stays within both buffers. A mismatch is counted
    // before the arrival, so the totals are right at completion: with three expected and the last
    // one wrong, arrived is 3 and mismatched 1.
    if (length != expectedPayload.size() || std::memcmp(payload, expectedPayload.data(), length) != 0) {
        ++mismatched;
    }
    // Only the arrival that completes the count takes the lock.
    if (++arrived == expected.load()) {
        // Taken before the lock, so that waiting for the mutex does not add to the measured time.
        const auto now = std::chrono::steady_clock::now();
        {
            const std::lock_guard<std::mutex> lock(mutex);
            completedAt = now;
            complete = true;
        }
        changed.notify_all();
        if (completed) {
            // Called with the mutex released, so the callback may use the counter's locking
            // methods.
            completed(now);
        }
    }
}

// --- CBarePahoPublisher ---------------------------------------------------------

CBarePahoPublisher::CBarePahoPublisher(const std::string& pahoUri, int qos, Drive drive) : qos(qos), drive(drive)
{
    MQTTAsync_createOptions create = MQTTAsync_createOptions_initializer5;
    create.sendWhileDisconnected = 1;
    create.allowDisconnectedSendAtAnyTime = 1;
    create.maxBufferedMessages = pahoBufferedMessages;
    // A full buffer then refuses the new message, which Send reports, instead of dropping an older
    // one already counted in inFlight.
    create.deleteOldestMessages = 0;
    create.restoreMessages = 0;
    MQTTAsync handle = nullptr;
    if (MQTTAsync_createWithOptions(&handle, pahoUri.c_str(), ClientId("bare").c_str(), MQTTCLIENT_PERSISTENCE_NONE,
                                    nullptr, &create) != MQTTASYNC_SUCCESS) {
        throw std::runtime_error("cannot make the bare publisher for " + pahoUri);
    }
    client = handle;

    MQTTAsync_connectOptions options = MQTTAsync_connectOptions_initializer5;
    options.keepAliveInterval = 60;
    options.cleanstart = 1;
    options.connectTimeout = 10;
    options.onSuccess5 = &PublisherConnected;
    options.onFailure5 = &PublisherConnectFailed;
    options.context = this;
    const int rc = MQTTAsync_connect(client, &options);

    std::unique_lock<std::mutex> lock(mutex);
    if (rc != MQTTASYNC_SUCCESS || !changed.wait_for(lock, setUpTimeout, [this] { return connectDone; }) ||
        !connectSucceeded) {
        // Released first because OnConnected takes the same mutex.
        lock.unlock();
        MQTTAsync_destroy(&handle);
        client = nullptr;
        throw std::runtime_error("the bare publisher could not connect to " + pahoUri);
    }
}

CBarePahoPublisher::~CBarePahoPublisher()
{
    if (client != nullptr) {
        MQTTAsync handle = client;
        MQTTAsync_destroy(&handle);
    }
}

void CBarePahoPublisher::OnConnected(bool succeeded, std::size_t receiveMaximum)
{
    {
        const std::lock_guard<std::mutex> lock(mutex);
        connectDone = true;
        connectSucceeded = succeeded;
        // An announced 20 gives a window of 20, and 65535 gives 1000. The lower bound of 1 matters
        // because with a window of 0 no message could ever be sent.
        window = std::min(std::max<std::size_t>(receiveMaximum, 1), maxWindow);
    }
    changed.notify_all();
}

// Call it without the mutex and with the message already counted in inFlight; that count also
// keeps Publish from replacing topic and payload meanwhile. True means that Paho accepted the
// message, and its outcome comes later through OnVerdict. After false no verdict follows, so the
// caller gives the slot back.
bool CBarePahoPublisher::Send()
{
    MQTTAsync_message out = MQTTAsync_message_initializer;
    out.payload = const_cast<char*>(payload.data());
    out.payloadlen = static_cast<int>(payload.size());
    out.qos = qos;
    out.retained = 0;
    MQTTAsync_responseOptions response = MQTTAsync_responseOptions_initializer;
    response.onSuccess5 = &Published;
    response.onFailure5 = &PublishFailed;
    response.context = this;
    return MQTTAsync_sendMessage(client, topic.c_str(), &out, &response) == MQTTASYNC_SUCCESS;
}

// Takes one outcome on Paho's thread. With callbacks driving, a window of 20 and 100 messages,
// Publish sends about the first 20, and each success then frees a slot and fills it again until
// remaining is 0. The first failure stops the refilling.
void CBarePahoPublisher::OnVerdict(bool succeeded)
{
    bool next = false;
    bool wake = false;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        --inFlight;
        if (!succeeded) {
            ++failures;
        } else if (drive == Drive::callbacks && remaining > 0 && failures == 0) {
            // The slot just freed goes to the next message, from here.
            --remaining;
            ++inFlight;
            next = true;
        }
        // Wakes a thread only when its condition may have changed: a Publish waiting for a slot, a
        // Drain waiting for zero, or a failure. Notifying for every message would cost needless
        // wake-ups.
        wake = publisherWaiting || inFlight == 0 || !succeeded;
    }
    if (next && !Send()) {
        const std::lock_guard<std::mutex> lock(mutex);
        --inFlight;
        ++failures;
        wake = true;
    }
    if (wake) {
        changed.notify_all();
    }
}

// True means that the sending is under way or handed over, not that the messages were delivered;
// Drain tells that. A count of 0 succeeds at once. Failures are not reset here, so after one each
// later call returns false.
bool CBarePahoPublisher::Publish(const std::string& topic, const std::string& payload, std::size_t count)
{
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (inFlight != 0 || remaining != 0) {
            return false; // the previous Publish is not drained
        }
        // Kept as members because OnVerdict may go on sending after this call has returned.
        this->topic = topic;
        this->payload = payload;
        remaining = count;
    }
    while (true) {
        {
            std::unique_lock<std::mutex> lock(mutex);
            if (drive == Drive::thread && inFlight >= window && failures == 0) {
                // Set under the mutex, so that the next OnVerdict sees it and notifies; without it
                // a freed slot would go unnoticed.
                publisherWaiting = true;
                changed.wait(lock, [this] { return inFlight < window || failures != 0; });
                publisherWaiting = false;
            }
            if (failures != 0) {
                return false;
            }
            // From callbacks, the calling thread only fills the window.
            if (remaining == 0 || inFlight >= window) {
                // When the thread drives, this is reached only with nothing remaining, as the wait
                // above has left a free slot.
                return true;
            }
            --remaining;
            // Counted before Send, because the verdict can arrive on Paho's thread before Send
            // returns, and inFlight would then drop below zero.
            ++inFlight;
        }
        if (!Send()) {
            const std::lock_guard<std::mutex> lock(mutex);
            --inFlight;
            ++failures;
            return false;
        }
    }
}

bool CBarePahoPublisher::Drain(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex);
    // After a failure remaining may never reach 0, so it is ignored then, but the messages still
    // in flight are waited for. The result is false on a timeout as well as on any failure.
    const bool settled = changed.wait_for(lock, timeout, [this] {
        return inFlight == 0 && (remaining == 0 || failures != 0);
    });
    return settled && failures == 0;
}

} // namespace qel::bench
