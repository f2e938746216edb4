// A consumer of one queue for the AMQP tests, on rabbitmq-c directly so that
// it shares nothing with the library's client. It reads on a thread of its
// own and acknowledges each message once it has kept it, so a message is
// never lost to it: when the node it reads from goes, it connects to the next
// of its ports and consumes again, and what the broker had delivered but not
// seen acknowledged comes again, marked redelivered (count by body when a
// node was stopped during the test).
#ifndef VXMETRICS_TESTS_AMQP_CONSUMER_H
#define VXMETRICS_TESTS_AMQP_CONSUMER_H

#include "support/amqp_connection.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qel::testing {

struct CAmqpMessage {
    std::string body;
    std::string routingKey;
    std::string exchange; // empty for the default exchange
    CAmqpProperties properties;
    bool redelivered = false;
};

class CAmqpConsumer {
public:
    // Consumes `queue` through the first of `ports` (on 127.0.0.1) that takes
    // the consumer, then through the others in turn when a connection fails.
    // Returns once the broker confirmed the consumer; throws
    // std::runtime_error if that does not happen within a few seconds (no
    // such queue, no node up, refused login).
    CAmqpConsumer(std::vector<int> ports, std::string queue, std::string user = "guest",
                  std::string password = "guest");
    ~CAmqpConsumer();
    CAmqpConsumer(const CAmqpConsumer&) = delete;
    CAmqpConsumer& operator=(const CAmqpConsumer&) = delete;

    // Waits until `done` holds for what arrived so far, or `timeout` passed;
    // returns what arrived either way, in order of arrival.
    std::vector<CAmqpMessage> WaitUntil(const std::function<bool(const std::vector<CAmqpMessage>&)>& done,
                                        std::chrono::milliseconds timeout);
    // Waits for at least `count` messages.
    std::vector<CAmqpMessage> WaitForCount(std::size_t count, std::chrono::milliseconds timeout);
    std::vector<CAmqpMessage> Received();
    // The port of the node it reads from now; 0 while it has none.
    int CurrentPort() const { return currentPort.load(); }
    // How many times it had to connect again.
    int Reconnections() const { return reconnections.load(); }

private:
    void Run();
    // Connects and consumes through `port`; false, with `error` set, when
    // that fails.
    bool Consume(int port, std::string& error);
    // Reads deliveries until the connection fails or the consumer stops.
    void Read();
    void Close();

    const std::vector<int> ports;
    const std::string queue;
    const std::string user;
    const std::string password;
    amqp_connection_state_t state = nullptr; // the reading thread's alone

    std::atomic<bool> stopping{false};
    std::atomic<int> currentPort{0};
    std::atomic<int> reconnections{0};
    std::mutex mutex;
    std::condition_variable changed;
    bool consuming = false;
    std::string firstError;
    std::vector<CAmqpMessage> received;
    std::thread reader;
};

} // namespace qel::testing

#endif
