/*
 * Measures complete runs of the library's program and its two bare peers by spawning them as child
 * processes. Every case starts with one untimed run of the library's program, whose stored
 * document then serves as the text the bare programs write. The switch turns the case into an
 * argument list once, and the loop spawns that same list in each iteration and hands the returned
 * time to the framework. An exception at any of these steps marks the benchmark as skipped, with
 * its message.
 */
#include "startup_bench.h"

#include "timed_child.h"
#include "support/spool_contents.h"
#include "support/temp_folder.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#if !defined(VXMETRICS_BENCH_STARTUP_LIBRARY) || !defined(VXMETRICS_BENCH_STARTUP_BARE) || \
    !defined(VXMETRICS_BENCH_STARTUP_BARE_LIBC)
#error "VXMETRICS_BENCH_STARTUP_LIBRARY, VXMETRICS_BENCH_STARTUP_BARE and VXMETRICS_BENCH_STARTUP_BARE_LIBC must name the programs"
#endif

namespace qel::bench {

namespace {

const std::string messageFolder = "QEL/MFG/BACKEND/METRICS/MSG";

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
        RunSpawnedChild({VXMETRICS_BENCH_STARTUP_LIBRARY, "file:" + spool}, errors);
        std::string document;
        for (std::string& waiting : testing::WaitingDocuments(spool + "/" + messageFolder)) {
            document = std::move(waiting);
        }
        // An empty text would have the bare programs write nothing and still succeed, so the
        // comparison stops here.
        if (document.empty()) {
            throw std::runtime_error("the library's program stored nothing in " + spool);
        }
        // The bare program checks for two arguments before it looks at the first, so a run to main
        // needs a dash in both places.
        const std::string folder = toMain ? "-" : spool + "/" + messageFolder;
        const std::string stored = toMain ? "-" : document;
        std::vector<std::string> arguments;
        switch (side) {
        case Side::library:
            arguments = {VXMETRICS_BENCH_STARTUP_LIBRARY, toMain ? "-" : "file:" + spool};
            break;
        case Side::bare:
            arguments = {VXMETRICS_BENCH_STARTUP_BARE, folder, stored};
            break;
        case Side::bareLibc:
            arguments = {VXMETRICS_BENCH_STARTUP_BARE_LIBC, folder, stored};
            break;
        }
        for (auto _ : state) {
            state.SetIterationTime(RunSpawnedChild(arguments, errors));
        }
        // Reported for the runs to main too, although those store nothing.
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
        // The count is fixed at 300 processes a case, and manual time makes the framework use what
        // SetIterationTime was given.
        benchmark::RegisterBenchmark(run.name, BenchStartup, run.side, run.toMain)
            ->Iterations(300)
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond);
    }
}

} // namespace qel::bench
