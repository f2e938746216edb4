// Runs a program and prints its peak resident size, for the benchmarks that
// bound a tool's memory.
//
//   vxmetrics_bench_peak_memory PROGRAM [ARGUMENT...]
//
// Linux gives a child the peak resident size of the process it was forked
// from (the copy made by fork, or the parent itself after vfork, is counted
// until exec), so a program started straight from the benchmark, whose heap
// may be large, would be charged for it. This small program is the one
// forked from the benchmark; the program measured is forked from it. At the
// end it prints, on standard error,
//
//   peak_rss_bytes BYTES
//
// and ends with the program's exit status (128 + signal if it was killed).
// 127 when the program cannot be started.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PROGRAM [ARGUMENT...]\n", argv[0]);
        return 2;
    }
    // Signals that end this program end the one it measures too.
    const pid_t self = getpid();
    const pid_t child = fork();
    if (child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != self) {
            _exit(127);
        }
        execv(argv[1], argv + 1);
        _exit(127);
    }
    if (child < 0) {
        std::perror("vxmetrics_bench_peak_memory: fork");
        return 127;
    }
    int status = 0;
    rusage usage{};
    while (wait4(child, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            std::perror("vxmetrics_bench_peak_memory: wait4");
            return 127;
        }
    }
    // ru_maxrss is in kilobytes.
    std::fprintf(stderr, "peak_rss_bytes %lld\n", static_cast<long long>(usage.ru_maxrss) * 1024);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
