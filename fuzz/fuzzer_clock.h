#ifndef VXMETRICS_FUZZ_FUZZER_CLOCK_H
#define VXMETRICS_FUZZ_FUZZER_CLOCK_H

#include "clock.h"

#include "failure.h"

#include <cstdio>

#include <cstdint>
#include <string>

namespace qel::fuzzing {

// The library reads this clock in place of the system's. Its time is set by
// the step an input has reached: seven milliseconds a step, from a second
// before a new year, so that an input's steps cross seconds, midnight and the
// year; every reading within a step gives the same time, as a real clock does
// within a millisecond. An input then sends the same documents whenever it
// runs, so a finding that depends on the time repeats, and a document that an
// input sends after the same steps as one run before is known to be checked.
// The oracle knows the time a document took its date-time from.
class CFuzzerClock final : public platform::CClock {
public:
    void SetStep(int step) { milliseconds = 7 * static_cast<std::int64_t>(step); }

    platform::CLocalTime ReadLocalTime() const override
    {
        const std::int64_t sinceEpoch = startMilliseconds + milliseconds;
        const std::int64_t ofDay = sinceEpoch % millisecondsPerDay;
        platform::CLocalTime time{};
        CivilFromDays(sinceEpoch / millisecondsPerDay, time.year, time.month, time.day);
        time.hour = static_cast<int>(ofDay / 3600000);
        time.minute = static_cast<int>(ofDay / 60000 % 60);
        time.second = static_cast<int>(ofDay / 1000 % 60);
        time.millisecond = static_cast<int>(ofDay % 1000);
        return time;
    }

    bool QueryPerformanceCounter(std::int64_t& count) const override
    {
        count = 5000000000 + milliseconds * 1000000;
        return true;
    }

    bool QueryPerformanceFrequency(std::int64_t& countsPerSecond) const override
    {
        countsPerSecond = 1000000000;
        return true;
    }

    std::uint32_t GetTickCount() const override { return static_cast<std::uint32_t>(milliseconds); }

    // The local time as a document writes it.
    std::u16string LocalTimeText() const
    {
        const platform::CLocalTime time = ReadLocalTime();
        char buffer[64];
        const int written = std::snprintf(buffer, sizeof buffer, "%02d/%02d/%04d %02d:%02d:%02d:%03d", time.month,
                                          time.day, time.year, time.hour, time.minute, time.second, time.millisecond);
        REQUIRE(written > 0 && static_cast<std::size_t>(written) < sizeof buffer, "clock time does not format");
        return std::u16string(buffer, buffer + written);
    }

private:
    static constexpr std::int64_t millisecondsPerDay = 86400000;
    // 12/31/2005 23:59:58.990; 12/31/2005 is day 13148 after 01/01/1970.
    static constexpr std::int64_t startMilliseconds = 13148 * millisecondsPerDay + 86398990;

    // Howard Hinnant's civil_from_days: day 0 is 01/01/1970.
    static void CivilFromDays(std::int64_t days, int& year, int& month, int& day)
    {
        days += 719468;
        const std::int64_t era = days / 146097;
        const std::int64_t dayOfEra = days - era * 146097;
        const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
        const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
        const std::int64_t monthIndex = (5 * dayOfYear + 2) / 153;
        day = static_cast<int>(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
        month = static_cast<int>(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
        year = static_cast<int>(yearOfEra + era * 400 + (month <= 2 ? 1 : 0));
    }

    std::int64_t milliseconds = 0;
};

// The clock the library reads while the fuzzer runs.
extern CFuzzerClock fuzzerClock;

} // namespace qel::fuzzing

#endif
