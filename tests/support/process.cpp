#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace qel::testing {

namespace {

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
    _exit(126);
}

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
        dup2(givenOut < 0 ? out[1] : givenOut, STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        Exec(arguments, environment);
    }
    if (givenOut < 0) {
        close(out[1]);
    }
    close(err[1]);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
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
        if (poll(fds, 2, static_cast<int>(left.count())) <= 0) {
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP)) != 0) {
                char buffer[4096];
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
    result.status = overran ? -1 : StatusOf(status);
    return result;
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
        if (waitpid(process, &status, WNOHANG) == process) {
            return StatusOf(status);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(process, SIGKILL);
    waitpid(process, nullptr, 0);
    return -1;
}

} // namespace qel::testing
