#include "exit_bench.h"

#include "timed_child.h"
#include "support/mosquitto_broker.h"
#include "support/temp_folder.h"

#include <benchmark/benchmark.h>

#include <exception>
#include <string>

#if !defined(VXMETRICS_BENCH_EXIT) || !defined(VXMETRICS_BENCH_EXIT_WITHOUT_LIBRARY)
#error "VXMETRICS_BENCH_EXIT and VXMETRICS_BENCH_EXIT_WITHOUT_LIBRARY must name the programs"
#endif

namespace qel::bench {

namespace {

// One iteration is one whole process. `scheme` empty: the program without
// the library.
void BenchExit(benchmark::State& state, const std::string& scheme)
{
    const testing::CTempFolder scratch;
    // The default exit bound, which the run must not wait for.
    const std::string url = scheme + "://127.0.0.1:" + std::to_string(testing::FreeLoopbackPort()) +
                            "?exit_flush_ms=2000&spool=" + scratch.path + "/spool";
    for (auto _ : state) {
        try {
            state.SetIterationTime(RunSpawnedChild(
                {scheme.empty() ? VXMETRICS_BENCH_EXIT_WITHOUT_LIBRARY : VXMETRICS_BENCH_EXIT, url},
                scratch.path + "/output"));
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
