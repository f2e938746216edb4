/*
 * Runs the counting subscriber as a child process and exchanges text lines with it over a socket
 * pair. The constructor writes the expected payload to a file, forks, and waits for the child's
 * first line. After that a count goes Expect, then WaitForAll, then the results. Answers are read
 * by Hear, which hands lines it was not asked for to Note, so a completion that arrives early is
 * kept. The buffer and results have no lock, so one thread at a time may use an object.
 */
#include "subscriber_process.h"

#include "support/process.h"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <vector>

#ifndef VXMETRICS_BENCH_SUBSCRIBER
#error "VXMETRICS_BENCH_SUBSCRIBER must name the subscriber executable"
#endif

namespace qel::bench {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds readyTimeout{15};
constexpr std::chrono::seconds answerTimeout{10};
constexpr int endTimeoutSeconds = 5;

} // namespace

CSubscriberProcess::CSubscriberProcess(const std::string& pahoUri, const std::string& topic, int qos,
                                       const std::string& expectedPayload)
{
    const std::string payloadFile = folder.path + "/payload";
    {
        std::ofstream file(payloadFile, std::ios::binary | std::ios::trunc);
        file << expectedPayload;
        if (!file.flush()) {
            throw std::runtime_error("cannot write " + payloadFile);
        }
    }
    // Close-on-exec keeps the parent's end out of the new program. If the child held a copy of it,
    // closing it in End would not end the child's input.
    int sockets[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) {
        throw std::runtime_error("cannot make a socket pair for the subscriber");
    }
    // Everything the child needs is made before the fork: after it, the
    // child only calls what is safe in a copy of a threaded process.
    const std::string program = VXMETRICS_BENCH_SUBSCRIBER;
    const std::string qosText = std::to_string(qos);
    const char* const argv[] = {program.c_str(), pahoUri.c_str(), topic.c_str(), qosText.c_str(),
                                payloadFile.c_str(), nullptr};
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child < 0) {
        close(sockets[0]);
        close(sockets[1]);
        throw std::runtime_error("cannot fork to start the subscriber");
    }
    if (child == 0) {
        // The signal covers only a parent that dies after this call; the comparison with the pid
        // taken before the fork catches one that died earlier.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) {
            _exit(127);
        }
        // dup2 clears close-on-exec on the copies.
        if (dup2(sockets[1], STDIN_FILENO) < 0 || dup2(sockets[1], STDOUT_FILENO) < 0) {
            _exit(127);
        }
        execv(argv[0], const_cast<char* const*>(argv));
        _exit(127);
    }
    // With this copy open, recv would not report the end of the stream when the child ends.
    close(sockets[1]);
    process = child;
    socketFd = sockets[0];
    try {
        // The empty prefix accepts any first line, so a "failed REASON" reaches the exception
        // text.
        const std::string line = Hear("", Clock::now() + readyTimeout);
        if (line != "ready") {
            throw std::runtime_error("the subscriber did not start: " + line);
        }
    } catch (...) {
        // The destructor does not run when a constructor throws, so the child and socket are
        // released here.
        End();
        throw;
    }
}

CSubscriberProcess::~CSubscriberProcess() { End(); }

void CSubscriberProcess::End()
{
    // Closing comes before the wait because the end of input is what makes the child leave its
    // loop. The -1 values make a second call harmless.
    if (socketFd >= 0) {
        close(socketFd); // the end of its input
        socketFd = -1;
    }
    if (process <= 0) {
        return;
    }
    testing::WaitProcess(process, endTimeoutSeconds); // killed after that
    process = -1;
}

void CSubscriberProcess::Say(const std::string& line)
{
    const std::string text = line + "\n";
    std::size_t written = 0;
    while (written < text.size()) {
        // Without MSG_NOSIGNAL, a child that has gone would raise SIGPIPE here instead of an
        // error.
        const ssize_t done = send(socketFd, text.data() + written, text.size() - written, MSG_NOSIGNAL);
        if (done < 0 && errno == EINTR) {
            continue;
        }
        if (done <= 0) {
            throw std::runtime_error("the subscriber is gone");
        }
        written += static_cast<std::size_t>(done);
    }
}

void CSubscriberProcess::Note(const std::string& line)
{
    // "complete NANOSECONDS MISMATCHED"
    if (line.rfind("complete ", 0) == 0) {
        // In "complete 5000 2" the number starts at 9 and the space is at 13, so four characters
        // give 5000 and the rest gives 2.
        const std::size_t space = line.find(' ', 9);
        const std::int64_t nanoseconds = std::stoll(line.substr(9, space - 9));
        mismatched = space == std::string::npos ? 0 : std::stoull(line.substr(space + 1));
        completedAt = Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(nanoseconds)));
        complete = true;
    }
}

std::string CSubscriberProcess::Hear(const std::string& prefix, Clock::time_point deadline)
{
    while (true) {
        // Lines already buffered are handled before the deadline is looked at; a partial line
        // stays in pending for the next read.
        for (std::size_t newline = pending.find('\n'); newline != std::string::npos; newline = pending.find('\n')) {
            const std::string line = pending.substr(0, newline);
            pending.erase(0, newline + 1);
            if (line.rfind(prefix, 0) == 0) {
                return line;
            }
            Note(line);
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            throw std::runtime_error("the subscriber did not answer in time");
        }
        pollfd wanted{socketFd, POLLIN, 0};
        const int ready = poll(&wanted, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) {
            throw std::runtime_error("cannot wait for the subscriber");
        }
        // A timeout or an interrupting signal goes back to the deadline check, which decides
        // whether to give up.
        if (ready <= 0) {
            continue;
        }
        char buffer[512];
        const ssize_t got = recv(socketFd, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            throw std::runtime_error("the subscriber ended");
        }
        pending.append(buffer, static_cast<std::size_t>(got));
    }
}

void CSubscriberProcess::Expect(std::size_t count)
{
    // Cleared before the command is sent: the new count may complete before "expecting" is read,
    // and clearing later would lose that.
    complete = false;
    mismatched = 0;
    Say("expect " + std::to_string(count));
    Hear("expecting ", Clock::now() + answerTimeout);
}

bool CSubscriberProcess::WaitForAll(std::chrono::milliseconds timeout)
{
    if (complete) {
        return true;
    }
    try {
        // Hear returns a matching line without noting it, so it is noted here. A timeout and a
        // subscriber that ended both give false.
        Note(Hear("complete ", Clock::now() + timeout));
    } catch (const std::runtime_error&) {
        return false;
    }
    return complete;
}

std::size_t CSubscriberProcess::Arrived()
{
    Say("count");
    const std::string line = Hear("count ", Clock::now() + answerTimeout);
    return std::stoull(line.substr(6, line.find(' ', 6) - 6));
}

} // namespace qel::bench
