// The counting subscriber of the MQTT benchmarks, as a process of its own.
// Paho's asynchronous client runs every client of a process on one sending
// and one receiving thread: in the benchmark's process, the subscriber would
// take turns on them with the publisher being measured.
//
//   vxmetrics_bench_subscriber PAHO_URI TOPIC QOS PAYLOAD_FILE
//
// Prints "ready" once subscribed (or "failed REASON", and ends). Then takes
// one command a line on standard input:
//
//   expect N  counts afresh, answers "expecting N"; then, when the N-th
//             message arrives, prints "complete NANOSECONDS MISMATCHED" with
//             the time of that arrival on the steady clock (CLOCK_MONOTONIC,
//             the same in every process)
//   count     answers "count ARRIVED MISMATCHED"
//
// and ends at the end of its input. MISMATCHED counts the messages whose
// payload was not PAYLOAD_FILE's contents.
#include "paho_clients.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>

namespace qel::bench {

namespace {

std::mutex outputMutex;

// One line on standard output, whole, from whichever thread.
void Say(const std::string& line)
{
    const std::lock_guard<std::mutex> lock(outputMutex);
    const std::string text = line + "\n";
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t done = write(STDOUT_FILENO, text.data() + written, text.size() - written);
        if (done < 0 && errno == EINTR) {
            continue;
        }
        if (done <= 0) {
            _exit(1); // the benchmark is gone
        }
        written += static_cast<std::size_t>(done);
    }
}

int Run(int argc, char** argv)
{
    if (argc != 5) {
        std::cerr << "usage: " << argv[0] << " PAHO_URI TOPIC QOS PAYLOAD_FILE\n";
        return 2;
    }
    std::ifstream file(argv[4], std::ios::binary);
    const std::string payload((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (!file.good() && !file.eof()) {
        Say(std::string("failed cannot read ") + argv[4]);
        return 1;
    }

    std::optional<CArrivalCounter> counter;
    try {
        counter.emplace(argv[1], argv[2], std::stoi(argv[3]), payload, [&counter](std::chrono::steady_clock::time_point at) {
            const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch());
            Say("complete " + std::to_string(nanoseconds.count()) + " " + std::to_string(counter->Mismatched()));
        });
    } catch (const std::exception& failure) {
        Say(std::string("failed ") + failure.what());
        return 1;
    }
    Say("ready");

    std::string command;
    while (std::getline(std::cin, command)) {
        if (command.rfind("expect ", 0) == 0) {
            const std::size_t count = std::stoull(command.substr(7));
            counter->Expect(count);
            Say("expecting " + std::to_string(count));
        } else if (command == "count") {
            Say("count " + std::to_string(counter->Arrived()) + " " + std::to_string(counter->Mismatched()));
        } else {
            std::cerr << "vxmetrics_bench_subscriber: unknown command \"" << command << "\"\n";
        }
    }
    return 0;
}

} // namespace

} // namespace qel::bench

int main(int argc, char** argv)
{
    // Never outlives the benchmark that started it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() == 1) {
        return 1;
    }
    try {
        return qel::bench::Run(argc, argv);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "vxmetrics_bench_subscriber: %s\n", failure.what());
        return 1;
    }
}
