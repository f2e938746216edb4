// The Paho clients of the MQTT benchmarks, each with a connection of its own
// to the benchmark's broker:
//
//   CArrivalCounter     subscribes to one topic and counts what arrives, with
//                       the time of the arrival that completes a count; it
//                       runs in a process of its own (subscriber_main.cpp)
//   CBarePahoPublisher  a plain MQTTAsync publisher, the floor that the
//                       library's MQTT transport adds to
#ifndef QEL_BENCH_PAHO_CLIENTS_H
#define QEL_BENCH_PAHO_CLIENTS_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace qel::bench {

class CArrivalCounter {
public:
    using Completed = std::function<void(std::chrono::steady_clock::time_point)>;

    // Connects to `pahoUri` (MQTT 5, clean start) and subscribes to `topic`
    // at `qos`; returns once the broker granted the subscription. Every
    // arrival whose payload is not `expectedPayload` counts as a mismatch.
    // `completed`, if set, is called on Paho's thread when a count completes.
    // Throws std::runtime_error if that does not happen within a few seconds.
    CArrivalCounter(const std::string& pahoUri, const std::string& topic, int qos, std::string expectedPayload,
                    Completed completed = nullptr);
    ~CArrivalCounter();
    CArrivalCounter(const CArrivalCounter&) = delete;
    CArrivalCounter& operator=(const CArrivalCounter&) = delete;

    // Counts afresh from now on: the count is complete after `count` arrivals.
    void Expect(std::size_t count);
    // Waits until the count is complete or `timeout` passed; true if complete.
    bool WaitForAll(std::chrono::milliseconds timeout);
    // When the arrival that completed the count came.
    std::chrono::steady_clock::time_point CompletedAt() const;
    std::size_t Arrived() const { return arrived.load(); }
    std::size_t Mismatched() const { return mismatched.load(); }

    // Reports from Paho's threads.
    void OnSubscribed(bool granted);
    void OnMessage(const void* payload, std::size_t length);

private:
    void* client = nullptr; // MQTTAsync
    const std::string topic;
    const int qos;
    const std::string expectedPayload;
    const Completed completed;

    std::atomic<std::size_t> arrived{0};
    std::atomic<std::size_t> mismatched{0};
    std::atomic<std::size_t> expected{0};

    mutable std::mutex mutex;
    std::condition_variable changed;
    bool subscribed = false;
    bool refused = false;
    bool complete = false;
    std::chrono::steady_clock::time_point completedAt;
};

// Publishes like a competent Paho application would: connected before the
// first publish, with the create options of the library's transport, and
// with no more messages unacknowledged at a time than the broker takes (its
// receive maximum, at most 1000, as the transport does), so that Paho never
// holds a message waiting for room in flight. Two ways to keep that window
// full:
//
//   Drive::callbacks  each verdict publishes the next message from within
//                     Paho's callback: nothing but Paho's own threads is
//                     involved (the floor)
//   Drive::thread     the calling thread publishes, and waits for room when
//                     the window is full, as an application's own publishing
//                     thread would
class CBarePahoPublisher {
public:
    enum class Drive { callbacks, thread };

    // Connects to `pahoUri` (MQTT 5, clean start) and waits for the CONNACK.
    // Throws std::runtime_error if that does not happen within a few seconds.
    CBarePahoPublisher(const std::string& pahoUri, int qos, Drive drive);
    ~CBarePahoPublisher();
    CBarePahoPublisher(const CBarePahoPublisher&) = delete;
    CBarePahoPublisher& operator=(const CBarePahoPublisher&) = delete;

    // Publishes `count` times `payload` to `topic`. With Drive::callbacks it
    // returns once the window is full, the rest following from Paho's
    // thread; with Drive::thread once the last message is in Paho's hands.
    // False as soon as Paho refuses a publish, or reports one failed.
    bool Publish(const std::string& topic, const std::string& payload, std::size_t count);
    // Waits until every message was published and got Paho's verdict; false
    // after `timeout`, or when one failed.
    bool Drain(std::chrono::milliseconds timeout);
    std::size_t Window() const { return window; }

    // Reports from Paho's threads.
    void OnConnected(bool succeeded, std::size_t receiveMaximum);
    void OnVerdict(bool succeeded);

private:
    // Hands one message to Paho; false when Paho refuses it.
    bool Send();

    void* client = nullptr; // MQTTAsync
    const int qos;
    const Drive drive;
    std::size_t window = 0;
    std::string topic;   // of the current Publish
    std::string payload; // of the current Publish

    std::mutex mutex;
    std::condition_variable changed;
    bool connectDone = false;
    bool connectSucceeded = false;
    std::size_t remaining = 0; // not yet handed to Paho
    std::size_t inFlight = 0;  // handed, no verdict yet
    bool publisherWaiting = false;
    std::uint64_t failures = 0;
};

} // namespace qel::bench

#endif
