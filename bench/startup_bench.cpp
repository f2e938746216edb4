#include "startup_bench.h"

#include "support/temp_folder.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#if !defined(VXMETRICS_BENCH_STARTUP_LIBRARY) || !defined(VXMETRICS_BENCH_STARTUP_BARE) || \
    !defined(VXMETRICS_BENCH_STARTUP_BARE_LIBC)
#error "VXMETRICS_BENCH_STARTUP_LIBRARY, VXMETRICS_BENCH_STARTUP_BARE and VXMETRICS_BENCH_STARTUP_BARE_LIBC must name the programs"
#endif

extern char** environ;

namespace qel::bench {

namespace {

using Clock = std::chrono::steady_clock;

const std::string messageFolder = "QEL/MFG/BACKEND/METRICS/MSG";

std::string ReadFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// Runs `arguments` once with its standard output and error in `errors`;
// returns its time, from just before the spawn to its end. Throws
// std::runtime_error when it cannot be started or does not succeed.
double RunOnce(const std::vector<std::string>& arguments, const std::string& errors)
{
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t child = 0;
    const Clock::time_point start = Clock::now();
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
        throw std::runtime_error(arguments.front() + " failed: " + ReadFile(errors));
    }
    return std::chrono::duration<double>(end - start).count();
}

enum class Side { library, bare, bareLibc };

// With `toMain`, the program ends as soon as main is reached.
void BenchStartup(benchmark::State& state, Side side, bool toMain)
{
    try {
        const testing::CTempFolder scratch;
        const std::string spool = scratch.path + "/spool";
        const std::string errors = scratch.path + "/errors";
        // One run of the library's program, off the clock, makes the spool
        // (as an application finds it after its first run) and gives the
        // document the bare program stores.
        RunOnce({VXMETRICS_BENCH_STARTUP_LIBRARY, spool}, errors);
        std::string document;
        for (const auto& entry : std::filesystem::directory_iterator(spool + "/" + messageFolder + "/new")) {
            document = ReadFile(entry.path().string());
        }
        if (document.empty()) {
            throw std::runtime_error("the library's program stored nothing in " + spool);
        }
        const std::string folder = toMain ? "-" : spool + "/" + messageFolder;
        const std::string stored = toMain ? "-" : document;
        std::vector<std::string> arguments;
        switch (side) {
        case Side::library:
            arguments = {VXMETRICS_BENCH_STARTUP_LIBRARY, toMain ? "-" : spool};
            break;
        case Side::bare:
            arguments = {VXMETRICS_BENCH_STARTUP_BARE, folder, stored};
            break;
        case Side::bareLibc:
            arguments = {VXMETRICS_BENCH_STARTUP_BARE_LIBC, folder, stored};
            break;
        }
        for (auto _ : state) {
            state.SetIterationTime(RunOnce(arguments, errors));
        }
        state.counters["document_bytes"] = static_cast<double>(document.size());
    } catch (const std::exception& failure) {
        state.SkipWithError(failure.what());
    }
}

} // namespace

void RegisterStartupBenchmarks()
{
    struct CRun {
        const char* name;
        Side side;
        bool toMain;
    };
    const CRun runs[] = {{"startup/LibraryFileSend", Side::library, false},
                         {"startup/BareFileWrite", Side::bare, false},
                         {"startup/BareFileWriteLibc", Side::bareLibc, false},
                         {"startup/LibraryMain", Side::library, true},
                         {"startup/BareMain", Side::bare, true},
                         {"startup/BareMainLibc", Side::bareLibc, true}};
    for (const CRun& run : runs) {
        benchmark::RegisterBenchmark(run.name, BenchStartup, run.side, run.toMain)
            ->Iterations(300)
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond);
    }
}

} // namespace qel::bench
