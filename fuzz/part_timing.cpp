/*
 * With VXMETRICS_FUZZ_TIMING defined, splits the time spent on inputs among the parts of the
 * fuzzer and prints averages to stderr at exit. SwitchTo closes the current part's interval and
 * opens the next, so a nested CPartTimer takes its time away from the part around it. CInputTimer
 * opens the window in which part timers count; StartPartTiming must run before the first input.
 * The state is plain globals, for a single thread.
 */
#include "part_timing.h"

#ifdef VXMETRICS_FUZZ_TIMING

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace qel::fuzzing {
namespace {

using CSteadyClock = std::chrono::steady_clock;

constexpr int partCount = static_cast<int>(EPart::partCount);
// Indexed by the value of EPart, so the order must follow the enum; a missing name would be a null
// pointer in Report.
constexpr const char* partNames[partCount] = {
    "harness (decoding, model)", "library calls",        "getters vs model",   "send outcome",
    "libxml2 key names",         "document checks",      "libxml2 documents",  "reader: cuts refused",
    "reader: read back",         "text references",
};

std::int64_t partNanoseconds[partCount] = {};
std::int64_t partEntries[partCount] = {};
EPart currentPart = EPart::harness;
CSteadyClock::time_point partStart;
CSteadyClock::time_point runStart;
std::int64_t inputs = 0;

std::int64_t Since(CSteadyClock::time_point start, CSteadyClock::time_point now)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(now - start).count();
}

// Charges the time since the last switch to the current part, and makes
// `part` the current one.
void SwitchTo(EPart part)
{
    const CSteadyClock::time_point now = CSteadyClock::now();
    partNanoseconds[static_cast<int>(currentPart)] += Since(partStart, now);
    partStart = now;
    currentPart = part;
}

void Report()
{
    const std::int64_t total = Since(runStart, CSteadyClock::now());
    std::int64_t inside = 0;
    for (const std::int64_t nanoseconds : partNanoseconds) {
        inside += nanoseconds;
    }
    // Turns nanoseconds into microseconds an input: 6,000,000 ns over 2 inputs is 6,000,000 /
    // 2,000 = 3,000 us.
    const double perInput = inputs > 0 ? 1000.0 * static_cast<double>(inputs) : 1.0;
    std::fprintf(stderr, "part timing: %lld inputs in %.2f s, %.1f us an input, %.1f us of it in the target\n",
                 static_cast<long long>(inputs), total / 1e9, total / perInput, inside / perInput);
    for (int part = 0; part < partCount; ++part) {
        std::fprintf(stderr, "part timing: %-28s %8.2f us an input %5.1f%% (%.1f runs an input)\n", partNames[part],
                     partNanoseconds[part] / perInput, 100.0 * partNanoseconds[part] / total,
                     inputs > 0 ? static_cast<double>(partEntries[part]) / static_cast<double>(inputs) : 0.0);
    }
    std::fprintf(stderr, "part timing: %-28s %8.2f us an input %5.1f%%\n", "libFuzzer and the rest",
                 (total - inside) / perInput, 100.0 * (total - inside) / total);
}

bool inInput = false;

} // namespace

CPartTimer::CPartTimer(EPart part) : outer(currentPart)
{
    if (inInput) {
        ++partEntries[static_cast<int>(part)];
        SwitchTo(part);
    }
}

CPartTimer::~CPartTimer()
{
    if (inInput) {
        SwitchTo(outer);
    }
}

CInputTimer::CInputTimer()
{
    ++inputs;
    // A fresh start, so that the time between two inputs is charged to no part.
    partStart = CSteadyClock::now();
    currentPart = EPart::harness;
    inInput = true;
}

CInputTimer::~CInputTimer()
{
    SwitchTo(EPart::harness);
    inInput = false;
}

void StartPartTiming()
{
    runStart = CSteadyClock::now();
    std::atexit(Report);
}

} // namespace qel::fuzzing

#endif
