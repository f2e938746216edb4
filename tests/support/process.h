// Runs a program for a test and collects what it printed and how it ended.
#ifndef VXMETRICS_TESTS_PROCESS_H
#define VXMETRICS_TESTS_PROCESS_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace qel::testing {

struct CProcessResult {
    int status = -1; // exit status, 128 + signal, or -1 if it could not run or was killed for overrunning
    std::string out;
    std::string err;
};

// Runs `arguments` with `environment` added to this process's environment
// ("NAME=value"; "NAME=" removes NAME), killing it after `timeoutSeconds`.
CProcessResult RunProcess(const std::vector<std::string>& arguments,
                          const std::vector<std::string>& environment = {}, int timeoutSeconds = 60);

// As RunProcess, with the program's standard output sent to the open file
// `out` (a pipe without a reader, /dev/full, ...) instead of collected.
CProcessResult RunProcessWithOutput(const std::vector<std::string>& arguments, int out,
                                    const std::vector<std::string>& environment = {}, int timeoutSeconds = 60);

// Starts `arguments` in the background with its output discarded.
pid_t StartProcess(const std::vector<std::string>& arguments, const std::vector<std::string>& environment = {});

// Waits up to `timeoutSeconds` for a started process; its status as above.
int WaitProcess(pid_t process, int timeoutSeconds);

// As RunProcess; throws std::runtime_error with what the program printed
// unless it ends with status 0.
void RunChecked(const std::vector<std::string>& arguments, int timeoutSeconds = 60);

// Starts a service in the background: `arguments` (the program found on PATH)
// with this process's environment and `environment` ("NAME=value") over it,
// standard input from /dev/null, output appended to the file `output`, signal
// handling at its defaults and no other file of this process open. With
// `deathSignal`, the service gets it when the calling thread ends; without,
// it lives on in a session of its own, for another process to stop by its id.
pid_t SpawnService(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                   const std::string& output, int deathSignal);

// Whether `process` has ended (or never was): a child of this process is not
// reaped by the look; any other process counts as ended once it is a zombie.
bool HasEnded(pid_t process);

// Sends `signalNumber` (none when 0) to `process`, a child of this process or
// not, and waits up to `timeoutSeconds` for it to end, then SIGKILL and waits
// again. A child is reaped. False when it had to be killed.
bool EndProcess(pid_t process, int signalNumber, int timeoutSeconds);

} // namespace qel::testing

#endif
