// Runs a program as a child process of the benchmark and times it as a whole,
// from just before the fork to its end, for the benchmarks that put one
// program against another with the same start-up costs.
#ifndef QEL_BENCH_TIMED_CHILD_H
#define QEL_BENCH_TIMED_CHILD_H

#include <chrono>
#include <string>
#include <vector>

namespace qel::bench {

struct CChildRun {
    int status = -1;      // exit status, 128 + signal, or -1 if killed for overrunning
    double seconds = 0.0; // from just before the fork to the end of the child
    std::chrono::steady_clock::time_point started; // just before the fork
    std::string output;   // what it wrote to standard output and error, for a failure's message
    double cpuSeconds = 0.0; // user + system time of the child (and of the children it waited for), from wait4
};

// Runs `arguments` (the program as the first, a path) with standard input
// read from `inputFile` ("" for /dev/null) and its output kept in a file of
// `scratchFolder`. The child dies with the benchmark; after `timeout` it is
// killed. Throws std::runtime_error when it cannot be started. (The child's
// peak resident size is not taken here: Linux counts the forked copy of this
// process in it; see peak_memory_main.cpp.)
CChildRun RunTimedChild(const std::vector<std::string>& arguments, const std::string& inputFile,
                        const std::string& scratchFolder, std::chrono::seconds timeout);

// Runs `arguments` once, spawned (posix_spawn: the benchmark's own memory,
// however large, is not copied for the child), with its standard output and
// error in the file `output`; returns its time, from just before the spawn
// to its end. Throws std::runtime_error when it cannot be started or does
// not end with status 0. For short programs timed many times; there is no
// bound on the wait.
double RunSpawnedChild(const std::vector<std::string>& arguments, const std::string& output);

} // namespace qel::bench

#endif
