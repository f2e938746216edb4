#include "exit_bench.h"

#include "timed_child.h"
#include "support/mosquitto_broker.h"
#include "support/temp_folder.h"

#include <benchmark/benchmark.h>

#include <exception>
#include <string>
#include <vector>

#if !defined(VXMETRICS_BENCH_STARTUP_LIBRARY) || !defined(VXMETRICS_BENCH_STARTUP_BARE)
#error "VXMETRICS_BENCH_STARTUP_LIBRARY and VXMETRICS_BENCH_STARTUP_BARE must name the programs"
#endif

namespace qel::bench {

namespace {

// One iteration is one whole process: the start-up benchmarks' program,
// sending its metric to `scheme` on a closed port. `scheme` empty: the same
// program without the library, ending at main.
void BenchExit(benchmark::State& state, const std::string& scheme)
{
    const testing::CTempFolder scratch;
    // The default exit bound, which the run must not wait for.
    const std::string url = scheme + "://127.0.0.1:" + std::to_string(testing::FreeLoopbackPort()) +
                            "?exit_flush_ms=2000&spool=" + scratch.path + "/spool";
    for (auto _ : state) {
        try {
            const std::vector<std::string> arguments =
                scheme.empty() ? std::vector<std::string>{VXMETRICS_BENCH_STARTUP_BARE, "-", "-"}
                               : std::vector<std::string>{VXMETRICS_BENCH_STARTUP_LIBRARY, url};
            state.SetIterationTime(RunSpawnedChild(arguments, scratch.path + "/output"));
        } catch (const std::exception& failure) {
            state.SkipWithError(failure.what());
            break;
        }
    }
}

} // namespace

void RegisterExitBenchmarks()
{
    benchmark::RegisterBenchmark("exit/BrokerDownMqtt", BenchExit, std::string("mqtt"))
        ->Iterations(20)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("exit/BrokerDownAmqp", BenchExit, std::string("amqp"))
        ->Iterations(20)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("exit/WithoutLibrary", BenchExit, std::string())
        ->Iterations(20)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
}

} // namespace qel::bench
