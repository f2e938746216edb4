/*
 * Installs the object as the platform's clock when it is made and hands back the clock SetClock
 * returned when it goes, so nested fakes must end in reverse order.
 */
#include "support/fake_clock.h"

namespace qel::testing {

CFakeClock::CFakeClock() : replaced(platform::SetClock(this)) {}

CFakeClock::~CFakeClock() { platform::SetClock(replaced); }

bool CFakeClock::QueryPerformanceCounter(std::int64_t& count) const
{
    if (!counterAvailable) {
        return false;
    }
    count = counter;
    return true;
}

bool CFakeClock::QueryPerformanceFrequency(std::int64_t& countsPerSecond) const
{
    if (!counterAvailable) {
        return false;
    }
    countsPerSecond = frequency;
    return true;
}

} // namespace qel::testing
