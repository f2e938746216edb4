// The clocks the library reads: the local calendar time, a high-resolution
// counter with its frequency, and a millisecond tick count. Everything goes
// through one replaceable object so that tests can drive time by hand.
#ifndef QEL_PLATFORM_CLOCK_H
#define QEL_PLATFORM_CLOCK_H

#include <cstdint>

namespace qel::platform {

struct CLocalTime {
    int year;        // full year
    int month;       // 1 to 12
    int day;         // 1 to 31
    int hour;        // 0 to 23
    int minute;
    int second;
    int millisecond; // 0 to 999, from the same reading as the seconds
};

class CClock {
public:
    virtual ~CClock() = default;

    virtual CLocalTime ReadLocalTime() const = 0;
    // Both return false when the counter is unavailable.
    virtual bool QueryPerformanceCounter(std::int64_t& count) const = 0;
    virtual bool QueryPerformanceFrequency(std::int64_t& countsPerSecond) const = 0;
    // Milliseconds since an arbitrary start, wrapping at 2^32.
    virtual std::uint32_t GetTickCount() const = 0;
};

// The clock in use: the system's unless a test replaced it.
const CClock& GetClock();

// Replaces the clock in use (null restores the system's) and returns the one
// it replaced. The caller keeps ownership and keeps the clock alive while it is
// in use.
const CClock* SetClock(const CClock* clock);

} // namespace qel::platform

#endif
