// A bare libmosquitto publisher for the MQTT benchmarks, the counterpart of
// the bare Paho publisher (paho_clients.h), so that the two client libraries
// can be put against each other with the same payloads and broker.
#ifndef QEL_BENCH_MOSQUITTO_CLIENTS_H
#define QEL_BENCH_MOSQUITTO_CLIENTS_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

struct mosquitto;

namespace qel::bench {

// Publishes as a competent libmosquitto application would: MQTT 5, Nagle off,
// connected before the first publish, libmosquitto's network loop on a thread
// of its own (mosquitto_loop_start), and the calling thread publishing with
// no more messages unacknowledged at a time than the broker takes (its
// receive maximum, at most 1000, as the bare Paho publisher keeps). Each
// verdict (on_publish: the broker's acknowledgement at QoS 1, the write at
// QoS 0) makes room for the next.
class CBareMosquittoPublisher {
public:
    // Connects to 127.0.0.1:`port` and waits for the CONNACK. Throws
    // std::runtime_error if that does not happen within a few seconds.
    CBareMosquittoPublisher(int port, int qos);
    ~CBareMosquittoPublisher();
    CBareMosquittoPublisher(const CBareMosquittoPublisher&) = delete;
    CBareMosquittoPublisher& operator=(const CBareMosquittoPublisher&) = delete;

    // Publishes `count` times `payload` to `topic`; returns once the last is
    // in libmosquitto's hands. False as soon as libmosquitto refuses a
    // publish, or reports one failed.
    bool Publish(const std::string& topic, const std::string& payload, std::size_t count);
    // Waits until every message got its verdict; false after `timeout`, or
    // when one failed.
    bool Drain(std::chrono::milliseconds timeout);
    std::size_t Window() const { return window; }

    // Reports from libmosquitto's thread.
    void OnConnected(bool succeeded, std::size_t receiveMaximum);
    void OnVerdict(bool succeeded);

private:
    mosquitto* client = nullptr;
    const int qos;
    std::size_t window = 0;
    bool loopStarted = false;

    std::mutex mutex;
    std::condition_variable changed;
    bool connectDone = false;
    bool connectSucceeded = false;
    std::size_t inFlight = 0; // handed, no verdict yet
    bool publisherWaiting = false;
    std::uint64_t failures = 0;
};

} // namespace qel::bench

#endif
