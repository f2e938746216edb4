// The rabbitmq-c client of the AMQP benchmarks:
//
//   CBareRabbitPublisher  a plain rabbitmq-c publisher with publisher
//                         confirms, the floor that the library's AMQP
//                         transport adds to
#ifndef QEL_BENCH_RABBITMQ_CLIENTS_H
#define QEL_BENCH_RABBITMQ_CLIENTS_H

#include <amqp.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

namespace qel::bench {

// Publishes like a competent rabbitmq-c application would: one connection
// and channel, confirm.select, persistent messages to the default exchange,
// and no more than `window` messages unconfirmed at a time, reading the
// broker's basic.ack and basic.nack (single or multiple) whenever the window
// is full or acknowledgements are waiting.
class CBareRabbitPublisher {
public:
    // Connects to 127.0.0.1:`port`, logs in (with heartbeats every
    // `heartbeatSeconds`, 0: none) and selects confirms. Throws
    // std::runtime_error when that fails.
    CBareRabbitPublisher(int port, const std::string& user, const std::string& password, std::size_t window,
                         int heartbeatSeconds = 0);
    ~CBareRabbitPublisher();
    CBareRabbitPublisher(const CBareRabbitPublisher&) = delete;
    CBareRabbitPublisher& operator=(const CBareRabbitPublisher&) = delete;

    // Publishes `count` times `payload` to `queue` and returns once the broker
    // confirmed all of them. False when a publish failed, the broker refused
    // a message (nack), or no confirm came within `timeout`.
    bool Publish(const std::string& queue, const std::string& payload, std::size_t count,
                 std::chrono::milliseconds timeout);
    std::uint64_t Refused() const { return refused; }
    // Waits for frames, as an idle application's thread does (rabbitmq-c
    // sends and checks the heartbeats meanwhile), until the connection ends
    // or Cut is called.
    void WaitIdle();
    // From another thread: ends WaitIdle.
    void Cut();

private:
    // Reads one frame (waiting at most until `deadline`) and every frame
    // already received; false when reading failed.
    bool ReadConfirms(std::chrono::steady_clock::time_point deadline);
    void Confirm(std::uint64_t tag, bool multiple, bool accepted);

    amqp_connection_state_t state = nullptr;
    int socketFd = -1;
    const std::size_t window;
    std::uint64_t nextTag = 1;
    std::set<std::uint64_t> unconfirmed;
    std::uint64_t refused = 0;
};

} // namespace qel::bench

#endif
