/*
 * Keeps one running clock and charges each stretch of it to whichever kind of work is current. An
 * input's timer opens the accounting; scoped timers inside it switch the current work and switch
 * back as they end, so nested time is not counted twice. The totals are plain globals without
 * locks, so all timers must run on one thread.
 */
#include "work_timing.h"

#ifdef VXMETRICS_FUZZ_TIMING

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace qel::fuzzing {
namespace {

using CSteadyClock = std::chrono::steady_clock;

constexpr int workCount = static_cast<int>(EWork::workCount);
// Indexed by EWork, so the order must match; an enumerator without a name here leaves a null
// pointer for the report to print.
constexpr const char* workNames[workCount] = {
    "harness (decoding, model)", "library calls",        "getters vs model",   "send outcome",
    "libxml2 key names",         "document checks",      "libxml2 documents",  "reader: cuts refused",
    "reader: read back",         "text references",
};

std::int64_t workNanoseconds[workCount] = {};
std::int64_t workEntries[workCount] = {};
EWork currentWork = EWork::harness;
CSteadyClock::time_point workStart;
CSteadyClock::time_point runStart;
std::int64_t inputs = 0;

std::int64_t Since(CSteadyClock::time_point start, CSteadyClock::time_point now)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(now - start).count();
}

// Charges the time since the last switch to the current work, and makes
// `work` the current one.
void SwitchTo(EWork work)
{
    const CSteadyClock::time_point now = CSteadyClock::now();
    // With library work from 5 to 25 us of a 30 us input, harness gets 5 + 5 and library 20.
    workNanoseconds[static_cast<int>(currentWork)] += Since(workStart, now);
    workStart = now;
    currentWork = work;
}

void Report()
{
    const std::int64_t total = Since(runStart, CSteadyClock::now());
    std::int64_t inside = 0;
    for (const std::int64_t nanoseconds : workNanoseconds) {
        inside += nanoseconds;
    }
    // Nanoseconds to microseconds and the mean in one divisor: 4,000,000 ns over 2 inputs is
    // 4,000,000 / 2000 = 2000 us.
    const double perInput = inputs > 0 ? 1000.0 * static_cast<double>(inputs) : 1.0;
    std::fprintf(stderr, "work timing: %lld inputs in %.2f s, %.1f us an input, %.1f us of it in the target\n",
                 static_cast<long long>(inputs), total / 1e9, total / perInput, inside / perInput);
    for (int work = 0; work < workCount; ++work) {
        std::fprintf(stderr, "work timing: %-28s %8.2f us an input %5.1f%% (%.1f runs an input)\n", workNames[work],
                     workNanoseconds[work] / perInput, 100.0 * workNanoseconds[work] / total,
                     inputs > 0 ? static_cast<double>(workEntries[work]) / static_cast<double>(inputs) : 0.0);
    }
    std::fprintf(stderr, "work timing: %-28s %8.2f us an input %5.1f%%\n", "libFuzzer and the rest",
                 (total - inside) / perInput, 100.0 * (total - inside) / total);
}

// Outside an input workStart is stale, so timers there charge nothing.
bool inInput = false;

} // namespace

CWorkTimer::CWorkTimer(EWork work) : outer(currentWork)
{
    if (inInput) {
        ++workEntries[static_cast<int>(work)];
        SwitchTo(work);
    }
}

CWorkTimer::~CWorkTimer()
{
    if (inInput) {
        SwitchTo(outer);
    }
}

CInputTimer::CInputTimer()
{
    ++inputs;
    workStart = CSteadyClock::now();
    currentWork = EWork::harness;
    inInput = true;
}

CInputTimer::~CInputTimer()
{
    // Charges the last stretch, which the next input's reset of workStart would lose.
    SwitchTo(EWork::harness);
    inInput = false;
}

void StartWorkTiming()
{
    runStart = CSteadyClock::now();
    std::atexit(Report);
}

} // namespace qel::fuzzing

#endif
