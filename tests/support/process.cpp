/*
 * Starts programs with fork and exec, and waits for them or ends them within a time limit. Run
 * collects a program's output through pipes until they close or the time is up; StartProcess and
 * SpawnService return at once with a process id that the caller later passes to WaitProcess or
 * EndProcess. HasEnded looks at a process without reaping it, so it can be asked repeatedly before
 * one of those two collects the status. An exec that fails shows up as an exit status of the
 * child, not as an error of the call that started it.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace qel::testing {

namespace {

// "NAME=value" sets a variable; "NAME=" and plain "NAME" both remove it.
void ApplyEnvironment(const std::vector<std::string>& environment)
{
    for (const std::string& entry : environment) {
        const std::size_t equals = entry.find('=');
        const std::string name = entry.substr(0, equals);
        const std::string value = equals == std::string::npos ? std::string() : entry.substr(equals + 1);
        if (value.empty()) {
            unsetenv(name.c_str());
        } else {
            setenv(name.c_str(), value.c_str(), 1);
        }
    }
}

[[noreturn]] void Exec(const std::vector<std::string>& arguments, const std::vector<std::string>& environment)
{
    ApplyEnvironment(environment);
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    // _exit skips the exit handlers and stdio buffers copied from the parent, which would
    // otherwise run and be written twice.
    _exit(126);
}

// Maps a death by signal above 128 as a shell does: exit code 3 stays 3, SIGKILL (9) becomes 137.
int StatusOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// Runs the program with its standard output sent to `givenOut`, or collected
// when that is -1, and its standard error collected.
CProcessResult Run(const std::vector<std::string>& arguments, int givenOut, const std::vector<std::string>& environment,
                   int timeoutSeconds)
{
    CProcessResult result;
    int out[2] = {-1, -1};
    int err[2];
    if ((givenOut < 0 && pipe2(out, O_CLOEXEC) != 0) || pipe2(err, O_CLOEXEC) != 0) {
        return result;
    }
    const pid_t child = fork();
    if (child == 0) {
        // dup2 leaves the copy without the close-on-exec flag, so descriptors 1 and 2 survive the
        // exec while the pipes' own descriptors close.
        dup2(givenOut < 0 ? out[1] : givenOut, STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        Exec(arguments, environment);
    }
    if (givenOut < 0) {
        close(out[1]);
    }
    // The parent must give up its write ends, or the reads below would never see the end of the
    // output.
    close(err[1]);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    // poll skips negative descriptors: out[0] is -1 when the caller gave an output, and a finished
    // pipe is set to -1 below.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = givenOut < 0 ? 2 : 1;
    bool overran = false;
    while (open > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            overran = true;
            kill(child, SIGKILL);
            break;
        }
        // A timeout or an interrupting signal leads back to the deadline check above.
        if (poll(fds, 2, static_cast<int>(left.count())) <= 0) {
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP)) != 0) {
                char buffer[4096];
                // Both pipes are drained as data comes in; reading one to its end first could
                // leave the program blocked on the other once that is full.
                const ssize_t count = read(fds[i].fd, buffer, sizeof buffer);
                if (count > 0) {
                    sinks[i]->append(buffer, static_cast<std::size_t>(count));
                } else {
                    close(fds[i].fd);
                    fds[i].fd = -1;
                    --open;
                }
            }
        }
    }
    for (const pollfd& fd : fds) {
        if (fd.fd >= 0) {
            close(fd.fd);
        }
    }
    int status = 0;
    waitpid(child, &status, 0);
    // -1 marks a program killed for running over its time; StatusOf itself does not return a
    // negative value.
    result.status = overran ? -1 : StatusOf(status);
    return result;
}

// This process's environment with `overrides` ("NAME=value") replacing or
// adding entries.
std::vector<std::string> MergedEnvironment(const std::vector<std::string>& overrides)
{
    std::vector<std::string> merged;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        // The name keeps its '=', so an override "PATH=/bin" replaces PATH but leaves a variable
        // called PATHS alone.
        const std::string name = text.substr(0, text.find('=') + 1);
        const bool replaced = std::any_of(overrides.begin(), overrides.end(),
                                          [&](const std::string& given) { return given.rfind(name, 0) == 0; });
        if (!replaced) {
            merged.push_back(text);
        }
    }
    // Overrides are added as given, so "NAME=" leaves the variable set but empty here, whereas
    // ApplyEnvironment removes it.
    merged.insert(merged.end(), overrides.begin(), overrides.end());
    return merged;
}

// The pointers lead into `texts`, which must stay alive and unchanged until the exec; the null at
// the end is what exec needs to find the end of the list.
std::vector<char*> Pointers(std::vector<std::string>& texts)
{
    std::vector<char*> pointers;
    for (std::string& text : texts) {
        pointers.push_back(text.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

// Waits up to `timeoutSeconds` for HasEnded.
bool AwaitEnd(pid_t process, int timeoutSeconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    while (!HasEnded(process)) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

} // namespace

CProcessResult RunProcess(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                          int timeoutSeconds)
{
    return Run(arguments, -1, environment, timeoutSeconds);
}

CProcessResult RunProcessWithOutput(const std::vector<std::string>& arguments, int out,
                                    const std::vector<std::string>& environment, int timeoutSeconds)
{
    return Run(arguments, out, environment, timeoutSeconds);
}

pid_t StartProcess(const std::vector<std::string>& arguments, const std::vector<std::string>& environment)
{
    const pid_t child = fork();
    if (child == 0) {
        const int devNull = open("/dev/null", O_RDWR);
        dup2(devNull, STDOUT_FILENO);
        dup2(devNull, STDERR_FILENO);
        Exec(arguments, environment);
    }
    return child;
}

int WaitProcess(pid_t process, int timeoutSeconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // WNOHANG makes this a poll every 10 ms; once it returns the process id the child is
        // reaped, and the id must not be waited for again.
        if (waitpid(process, &status, WNOHANG) == process) {
            return StatusOf(status);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(process, SIGKILL);
    // SIGKILL cannot be caught, so this waits without a limit and leaves no zombie.
    waitpid(process, nullptr, 0);
    return -1;
}

} // namespace qel::testing

namespace qel::testing {

void RunChecked(const std::vector<std::string>& arguments, int timeoutSeconds)
{
    const CProcessResult result = RunProcess(arguments, {}, timeoutSeconds);
    if (result.status != 0) {
        std::string line;
        for (const std::string& argument : arguments) {
            line += (line.empty() ? "" : " ") + argument;
        }
        throw std::runtime_error("\"" + line + "\" failed (status " + std::to_string(result.status) +
                                 "): " + result.err + result.out);
    }
}

pid_t SpawnService(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                   const std::string& output, int deathSignal)
{
    // Everything the child needs is made before the fork: a test may have
    // threads running, and the child may only call what is safe after one.
    std::vector<std::string> argumentTexts = arguments;
    std::vector<std::string> environmentTexts = MergedEnvironment(environment);
    std::vector<char*> argv = Pointers(argumentTexts);
    std::vector<char*> envp = Pointers(environmentTexts);
    // Taken before the fork, for the child to compare with its parent below.
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child < 0) {
        throw std::runtime_error("cannot fork to start " + arguments.front());
    }
    if (child == 0) {
        if (deathSignal != 0) {
            prctl(PR_SET_PDEATHSIG, deathSignal);
            // If the parent died before prctl took effect, no death signal would ever come. The
            // child then has a different parent and leaves by itself.
            if (getppid() != parent) {
                _exit(127);
            }
        } else {
            // A session of its own keeps the service clear of signals sent to the test's terminal,
            // such as Ctrl+C.
            setsid();
        }
        sigset_t none;
        sigemptyset(&none);
        // Blocked and ignored signals are inherited through exec; without the reset a service
        // could miss the SIGTERM meant to stop it.
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (const int signalNumber : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD}) {
            signal(signalNumber, SIG_DFL);
        }
        const int in = open("/dev/null", O_RDONLY);
        // Appending keeps the output of earlier runs when a service is started again with the same
        // file.
        const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (in >= 0) {
            dup2(in, STDIN_FILENO);
        }
        if (out >= 0) {
            dup2(out, STDOUT_FILENO);
            dup2(out, STDERR_FILENO);
        }
        // Nothing else of this process stays open: a test runner waiting for
        // the end of a pipe it gave must not wait for the service too.
        close_range(3, ~0U, 0);
        execvpe(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    return child;
}

bool HasEnded(pid_t process)
{
    if (process <= 0) {
        return true;
    }
    siginfo_t info{};
    // WNOWAIT leaves an ended child waitable, so its status can still be collected. With WNOHANG
    // the call also succeeds for a running child, and si_pid then stays 0.
    if (waitid(P_PID, static_cast<id_t>(process), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
        return info.si_pid != 0;
    }
    // Not a child of this process: ended when it is gone or a zombie (the
    // state follows the parenthesised name in /proc/PID/stat).
    std::ifstream file("/proc/" + std::to_string(process) + "/stat");
    std::string stat;
    std::getline(file, stat);
    // The last ')' is taken because the name may contain some itself: in "42 (a) b) S 1" it is at
    // 8, and the state S is at 8 + 2 = 10.
    const std::size_t name = stat.rfind(')');
    return name == std::string::npos || name + 2 >= stat.size() || stat[name + 2] == 'Z';
}

bool EndProcess(pid_t process, int signalNumber, int timeoutSeconds)
{
    // Must come before kill, for which 0 and negative ids mean whole groups of processes.
    if (process <= 0) {
        return true;
    }
    // Signal 0 sends nothing: the process gets the time to end by itself before SIGKILL.
    if (signalNumber != 0) {
        kill(process, signalNumber);
    }
    const bool ended = AwaitEnd(process, timeoutSeconds);
    if (!ended) {
        // The second wait has the same limit, so a call can take up to twice timeoutSeconds. The
        // result stays false even if SIGKILL works, telling the caller that the process did not
        // end in time.
        kill(process, SIGKILL);
        AwaitEnd(process, timeoutSeconds);
    }
    waitpid(process, nullptr, WNOHANG); // reaps a child; nothing for another process
    return ended;
}

} // namespace qel::testing
