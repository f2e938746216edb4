#include "clock.h"

#include "forksafety.h"

#include <atomic>
#include <ctime>
#include <mutex>

namespace qel::platform {

namespace {

// The C library converts local time under a lock of its own, which a fork
// while another thread converts would leave held in the child for good. This
// lock, taken around every conversion and by the fork handler, makes sure no
// conversion is under way when the process forks. Never destroyed: objects
// with static storage may read the clock during exit.
std::mutex& LocalTimeMutex()
{
    static std::mutex* mutex = [] {
        EnsureForkSafety();
        return new std::mutex;
    }();
    return *mutex;
}

// The zone the C library converts local time in, as tzset() leaves it:
// the zone's names and its standard offset. An application that changes its
// zone (TZ, then tzset(), or a call such as localtime() that runs it)
// changes these; reading them costs a few loads. (A conversion may write them
// again with the same zone, which costs one more conversion at most.)
struct CZoneState {
    const char* standardName = nullptr; // the C library keeps one copy of each name
    const char* summerName = nullptr;
    long standardOffset = 0;
    int summerTime = 0;

    bool operator==(const CZoneState& other) const
    {
        return standardName == other.standardName && summerName == other.summerName &&
               standardOffset == other.standardOffset && summerTime == other.summerTime;
    }
};

CZoneState CurrentZoneState() { return CZoneState{tzname[0], tzname[1], timezone, daylight}; }

class CSystemClock final : public CClock {
public:
    CLocalTime ReadLocalTime() const override
    {
        // One reading gives both the seconds and the milliseconds, and
        // localtime_r keeps the conversion safe from other threads.
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        // The calendar changes at most once a second: each thread converts
        // a second once and reuses it for every reading within it, while the
        // zone stays the one it was converted in.
        thread_local time_t convertedSecond = -1;
        thread_local CZoneState convertedZone{};
        thread_local tm local{};
        if (now.tv_sec != convertedSecond || !(CurrentZoneState() == convertedZone)) {
            const time_t seconds = now.tv_sec;
            const std::lock_guard<std::mutex> lock(LocalTimeMutex());
            localtime_r(&seconds, &local);
            convertedZone = CurrentZoneState();
            convertedSecond = seconds;
        }
        return CLocalTime{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                          local.tm_min,         local.tm_sec,     static_cast<int>(now.tv_nsec / 1000000)};
    }

    bool QueryPerformanceCounter(std::int64_t& count) const override
    {
        timespec now{};
        if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
            return false;
        }
        count = static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
        return true;
    }

    bool QueryPerformanceFrequency(std::int64_t& countsPerSecond) const override
    {
        countsPerSecond = 1000000000;
        return true;
    }

    std::uint32_t GetTickCount() const override
    {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const auto milliseconds = static_cast<std::uint64_t>(now.tv_sec) * 1000u +
                                  static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
        return static_cast<std::uint32_t>(milliseconds);
    }
};

const CSystemClock systemClock;
std::atomic<const CClock*> currentClock{&systemClock};

} // namespace

static CForkHooks LocalTimeForkHooks()
{
    return {[] { LocalTimeMutex().lock(); }, [] { LocalTimeMutex().unlock(); }, [] { LocalTimeMutex().unlock(); }};
}
const platform::CForkHooksRegistration localTimeForkHooksRegistered{forkOrderLocalTime, LocalTimeForkHooks()};

const CClock& GetClock()
{
    return *currentClock.load(std::memory_order_acquire);
}

const CClock* SetClock(const CClock* clock)
{
    return currentClock.exchange(clock != nullptr ? clock : &systemClock, std::memory_order_acq_rel);
}

} // namespace qel::platform
