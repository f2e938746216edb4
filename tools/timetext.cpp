/*
 * Turns ages and times into short text for people to read, with no state kept between calls.
 */
#include "timetext.h"

namespace qel::tools {

std::string AgeText(std::int64_t seconds)
{
    if (seconds < 0) {
        seconds = 0;
    }
    const std::int64_t minute = 60;
    const std::int64_t hour = 60 * minute;
    const std::int64_t day = 24 * hour;
    const auto two = [](std::int64_t large, const char* largeUnit, std::int64_t small, const char* smallUnit) {
        return std::to_string(large) + largeUnit + " " + std::to_string(small) + smallUnit;
    };
    if (seconds < minute) {
        return std::to_string(seconds) + "s";
    }
    if (seconds < hour) {
        return two(seconds / minute, "m", seconds % minute, "s");
    }
    if (seconds < day) {
        // 11000 seconds give 3 hours with 200 seconds over, so "3h 3m"; the last 20 seconds are
        // dropped, not rounded.
        return two(seconds / hour, "h", seconds % hour / minute, "m");
    }
    return two(seconds / day, "d", seconds % day / hour, "h");
}

std::string UtcTimeText(std::time_t time)
{
    std::tm parts{};
    char text[32] = {};
    // A time whose year does not fit std::tm comes out as its plain number of seconds.
    if (gmtime_r(&time, &parts) == nullptr || std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts) == 0) {
        return std::to_string(static_cast<long long>(time));
    }
    return text;
}

} // namespace qel::tools
