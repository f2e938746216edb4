/*
 * Starts a program as a child process, waits for it to end and measures the elapsed time on the
 * steady clock. One route spawns the child, waits without a limit and throws on a nonzero status.
 * The other forks, watches the child through a process descriptor up to a deadline, and returns
 * status, CPU time and output for the caller to judge. Both send the child's standard output and
 * error to one file, whose start is read back only once the child has been reaped.
 */
#include "timed_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

extern char** environ;

namespace qel::bench {

namespace {

using Clock = std::chrono::steady_clock;

// The first part of a child's output is enough to say why it failed.
constexpr std::size_t outputShown = 2000;

// Expects the status of a child that has ended, by exit or by signal. Exit code 3 gives 3; death
// by SIGKILL, signal 9, gives 128 + 9 = 137.
int StatusOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// A file that cannot be opened gives an empty string. The whole file is read before the cut, so a
// text of 5000 bytes comes back as 2000 bytes plus the three dots.
std::string ReadStart(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (text.size() > outputShown) {
        text.resize(outputShown);
        text += "...";
    }
    return text;
}

} // namespace

double RunSpawnedChild(const std::vector<std::string>& arguments, const std::string& output)
{
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        // The pointers borrow from `arguments`, which must stay unchanged until the child has
        // started.
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Must follow the open above: actions run in the order added, so standard error joins the file
    // and shares its offset.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t child = 0;
    const Clock::time_point start = Clock::now();
    // posix_spawn returns the error number itself, hence strerror(spawned) below and not errno.
    const int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
    int status = 0;
    if (spawned == 0) {
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }
    const Clock::time_point end = Clock::now();
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        throw std::runtime_error("cannot start " + arguments.front() + ": " + std::strerror(spawned));
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error(arguments.front() + " ended with status " + std::to_string(StatusOf(status)) +
                                 ": " + ReadStart(output));
    }
    return std::chrono::duration<double>(end - start).count();
}

CChildRun RunTimedChild(const std::vector<std::string>& arguments, const std::string& inputFile,
                        const std::string& scratchFolder, std::chrono::seconds timeout)
{
    const std::string outputFile = scratchFolder + "/child-output";
    const int in = open(inputFile.empty() ? "/dev/null" : inputFile.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        throw std::runtime_error("cannot open " + inputFile + ": " + std::strerror(errno));
    }
    const int out = open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) {
        close(in);
        throw std::runtime_error("cannot make " + outputFile + ": " + std::strerror(errno));
    }
    // Everything the child needs is made before the fork: after it, the child
    // only calls what is safe in a copy of a threaded process.
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    // Taken before the fork so the child can compare it with getppid().
    const pid_t parent = getpid();

    CChildRun run;
    const Clock::time_point start = Clock::now();
    run.started = start;
    const pid_t child = fork();
    if (child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, no death signal would come; a changed
        // parent id reveals that.
        if (getppid() != parent) {
            _exit(127);
        }
        // dup2 clears close-on-exec on the copies.
        if (dup2(in, STDIN_FILENO) < 0 || dup2(out, STDOUT_FILENO) < 0 || dup2(out, STDERR_FILENO) < 0) {
            _exit(127);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(in);
    close(out);
    if (child < 0) {
        throw std::runtime_error("cannot fork to start " + arguments.front());
    }

    // The child's end is seen on a descriptor of its own, so that the wait is
    // bounded and its end time is taken when it happens.
    // (Through syscall: glibc 2.36's <sys/pidfd.h> declares pidfd_open
    // without C linkage.)
    const int handle = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    if (handle < 0) {
        // Saved first, since kill and waitpid may overwrite errno.
        const int error = errno;
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        throw std::runtime_error(std::string("cannot watch the child process: ") + std::strerror(error));
    }
    bool ended = false;
    pollfd wanted{handle, POLLIN, 0};
    const Clock::time_point deadline = start + timeout;
    while (!ended) {
        // Recomputed each round, so an interrupted poll does not extend the deadline. The cast
        // truncates: 0.9 ms left counts as 0 and ends the wait.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            break;
        }
        const int ready = poll(&wanted, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) {
            break;
        }
        ended = ready > 0;
    }
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    close(handle);
    if (!ended) {
        // The wait4 below has no limit, so an overrunning child must be killed first.
        kill(child, SIGKILL);
    }
    int status = 0;
    rusage usage{};
    while (wait4(child, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    run.status = ended ? StatusOf(status) : -1;
    // User time of 1 s 200000 us and system time of 0 s 50000 us give 1 + 250000 / 1e6 = 1.25.
    run.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    run.output = ReadStart(outputFile);
    return run;
}

} // namespace qel::bench
