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

} // namespace qel::testing

#endif
