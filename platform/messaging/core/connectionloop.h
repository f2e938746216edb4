// The connection thread of a broker transport: it has the client connect,
// carries the traffic while the connection is up, and connects again after a
// failure or a loss, with the one retry policy of every broker transport
// (CRetryPolicy): after an attempt that failed (on every node the client
// knows) the next waits 1 s, doubled after each failure up to 15 s; once a
// connection was up, the pause starts from 1 s again, and after its loss the
// next attempt goes at once. Stopping wakes the thread wherever it waits and,
// by a deadline, cuts the connection.
#ifndef QEL_PLATFORM_MESSAGING_CONNECTIONLOOP_H
#define QEL_PLATFORM_MESSAGING_CONNECTIONLOOP_H

#include "messaging/core/brokerclient.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace qel::messaging {

// The pauses between attempts to connect.
class CRetryPolicy {
public:
    // After an attempt that failed: 1 s, then twice the last, up to 15 s.
    std::chrono::milliseconds AfterFailure();
    // A connection was up: the next failure waits 1 s again.
    void Connected() { last = std::chrono::milliseconds(0); }

private:
    std::chrono::milliseconds last{0};
};

class CConnectionLoop {
public:
    // `tls`: the client speaks TLS (see TlsClientsCanRunHere).
    CConnectionLoop(CBrokerClient& client, CBrokerEvents& events, bool tls);
    ~CConnectionLoop() { Stop(std::chrono::steady_clock::now()); }
    CConnectionLoop(const CConnectionLoop&) = delete;
    CConnectionLoop& operator=(const CConnectionLoop&) = delete;

    // On the first send's thread: the client counts as started from here on
    // (TlsClientsCanRunHere), whether a fork comes before Start or after.
    void Starting();
    // Starts the thread, which makes the first attempt at once; once only,
    // and never after Stop.
    void Start();
    // Ends the thread: the client closes politely until `deadline`, and the
    // connection is cut after it. Once it returns the client's calls on the
    // connection thread are over.
    void Stop(std::chrono::steady_clock::time_point deadline);

private:
    void Run();
    // Waits `pause` unless Stop comes.
    void Pause(std::chrono::milliseconds pause);

    CBrokerClient& client;
    CBrokerEvents& events;
    const bool tls;
    std::atomic<bool> stopping{false};
    std::mutex mutex;
    std::condition_variable changed;
    bool ended = false; // with `mutex` held: the thread is done with the client
    std::thread thread;
};

// False in a forked child of a process where a broker client that speaks TLS
// had started: a thread of the parent's may have held a lock of the TLS
// library at the fork, held for good in the child, where that thread is not.
// A child of any other process makes a client of its own and connects.
bool TlsClientsCanRunHere();

} // namespace qel::messaging

#endif
