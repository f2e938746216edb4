// A subscriber that notes when each numbered metric arrives, for the
// latency benchmarks whose sends and arrivals are timed on the same clock
// (it runs in the benchmark's own process, on libmosquitto's thread).
// A metric's number is read from the text "seq-N" in its document (see
// SequencedMetric in relay_latency_bench.cpp).
#ifndef QEL_BENCH_ARRIVAL_TIMER_H
#define QEL_BENCH_ARRIVAL_TIMER_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

struct mosquitto;

namespace qel::bench {

class CArrivalTimer {
public:
    using Clock = std::chrono::steady_clock;

    // Connects to 127.0.0.1:`port` (MQTT 5, clean start) and subscribes to
    // `topic` at QoS 1 for metrics numbered 0 to `count` - 1; returns once
    // the broker granted the subscription. Throws std::runtime_error if that
    // does not happen within a few seconds.
    CArrivalTimer(int port, const std::string& topic, std::size_t count);
    ~CArrivalTimer();
    CArrivalTimer(const CArrivalTimer&) = delete;
    CArrivalTimer& operator=(const CArrivalTimer&) = delete;

    // Waits until every metric numbered below `count` arrived, or `timeout`
    // passed; true if they all did.
    bool WaitForFirst(std::size_t count, std::chrono::milliseconds timeout);
    // When metric `number` first arrived (Clock::time_point() if it did not).
    Clock::time_point ArrivalOf(std::size_t number);
    // How many distinct metrics arrived so far.
    std::size_t Arrived();
    // Arrivals that carried no number in range, or a number seen before.
    std::size_t Unexpected();

    // Reports from libmosquitto's thread.
    void OnConnected(bool succeeded);
    void OnSubscribed(bool granted);
    void OnMessage(const char* payload, std::size_t length);

private:
    mosquitto* client = nullptr;
    const std::string topic;
    bool loopStarted = false;

    std::mutex mutex;
    std::condition_variable changed;
    bool connectDone = false;
    bool subscribeDone = false;
    bool granted = false;
    std::vector<Clock::time_point> arrivals; // Clock::time_point() until it arrives
    std::size_t arrived = 0;
    std::size_t unexpected = 0;
};

} // namespace qel::bench

#endif
