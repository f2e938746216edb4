// The counting subscriber of the MQTT benchmarks, run as a process of its own
// (subscriber_main.cpp) so that it shares no Paho threads with the publisher
// being measured. Talks to it over a socket pair, one line at a time; every
// wait is bounded.
#ifndef QEL_BENCH_SUBSCRIBER_PROCESS_H
#define QEL_BENCH_SUBSCRIBER_PROCESS_H

#include "support/temp_folder.h"

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>

namespace qel::bench {

class CSubscriberProcess {
public:
    // Starts the subscriber on `topic` at `qos` and waits until the broker
    // at `pahoUri` granted its subscription. Throws std::runtime_error when
    // it does not come up within a few seconds.
    CSubscriberProcess(const std::string& pahoUri, const std::string& topic, int qos,
                       const std::string& expectedPayload);
    // Ends the subscriber (bounded; killed after that).
    ~CSubscriberProcess();
    CSubscriberProcess(const CSubscriberProcess&) = delete;
    CSubscriberProcess& operator=(const CSubscriberProcess&) = delete;

    // Counts afresh from now on; returns once the subscriber has started
    // over. The count is complete after `count` arrivals.
    void Expect(std::size_t count);
    // Waits until the count is complete or `timeout` passed; true if complete.
    bool WaitForAll(std::chrono::milliseconds timeout);
    // When the arrival that completed the count came (after WaitForAll).
    std::chrono::steady_clock::time_point CompletedAt() const { return completedAt; }
    // Arrivals whose payload was not the expected one (after WaitForAll).
    std::size_t Mismatched() const { return mismatched; }
    // How many arrived so far in this count, as the subscriber says.
    std::size_t Arrived();

private:
    void Say(const std::string& line);
    // The next line from the subscriber; throws at the deadline, or when it
    // ended. Lines that do not begin with `prefix` are noted and skipped.
    std::string Hear(const std::string& prefix, std::chrono::steady_clock::time_point deadline);
    void Note(const std::string& line);
    void End();

    testing::CTempFolder folder;
    pid_t process = -1;
    int socketFd = -1;
    std::string pending; // read, not yet a whole line
    bool complete = false;
    std::chrono::steady_clock::time_point completedAt;
    std::size_t mismatched = 0;
};

} // namespace qel::bench

#endif
