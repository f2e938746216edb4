/*
 * Takes a mark as a bare number, later turns the distance from it into milliseconds, and scales
 * that to a time unit. A mark holds either counter counts or tick milliseconds and does not say
 * which, so it has no meaning outside this pair of functions.
 */
#include "intervaltimer.h"

#include "clock.h"

#include <qel/vxexceptionw.h>

namespace qel {

std::int64_t ReadIntervalMark()
{
    const platform::CClock& clock = platform::GetClock();
    std::int64_t count = 0;
    if (clock.QueryPerformanceCounter(count)) {
        return count;
    }
    return static_cast<std::int64_t>(clock.GetTickCount());
}

double ElapsedMilliseconds(std::int64_t markTime)
{
    if (markTime == notMarked) {
        throw CVXExceptionw(u"CVXMetricsw::SendMetricsTime", 0,
                            u"You must call the Mark() function before calling SendMetricsTime()");
    }
    const platform::CClock& clock = platform::GetClock();
    std::int64_t frequency = 0;
    if (clock.QueryPerformanceFrequency(frequency)) {
        std::int64_t now = 0;
        clock.QueryPerformanceCounter(now);
        // The product is made in double, so it cannot overflow 64 bits: 5000 counts at a frequency
        // of 10000 give 500 ms.
        return static_cast<double>(now - markTime) * 1000.0 / static_cast<double>(frequency);
    }
    const auto now = static_cast<std::int64_t>(clock.GetTickCount());
    if (now >= markTime) {
        return static_cast<double>(now - markTime);
    }
    // The 32-bit tick count wrapped since the mark: the true distance adds a
    // full turn of 2^32 milliseconds.
    constexpr std::int64_t tickCountTurn = std::int64_t{1} << 32;
    // A mark of 4294967290 and a reading of 10 give 16 ms.
    return static_cast<double>(now + tickCountTurn - markTime);
}

double InTimeUnit(double milliseconds, CVXMetricsw::TimeUnitType unit)
{
    // 90000 ms become 90 seconds, 1.5 minutes or 0.025 hours.
    switch (unit) {
    case CVXMetricsw::TIME_UNIT_SECONDS:
        return milliseconds * 0.001;
    case CVXMetricsw::TIME_UNIT_MINUTES:
        return milliseconds * 1.6666666666666667e-05;
    case CVXMetricsw::TIME_UNIT_HOURS:
        return milliseconds * 2.7777777777777776e-07;
    default:
        return milliseconds;
    }
}

} // namespace qel
