// A clock that tests set by hand, installed for the life of the object.
#ifndef VXMETRICS_TESTS_FAKE_CLOCK_H
#define VXMETRICS_TESTS_FAKE_CLOCK_H

#include "clock.h"

namespace qel::testing {

class CFakeClock final : public platform::CClock {
public:
    CFakeClock();
    ~CFakeClock() override;
    CFakeClock(const CFakeClock&) = delete;
    CFakeClock& operator=(const CFakeClock&) = delete;

    platform::CLocalTime ReadLocalTime() const override { return localTime; }
    bool QueryPerformanceCounter(std::int64_t& count) const override;
    bool QueryPerformanceFrequency(std::int64_t& countsPerSecond) const override;
    std::uint32_t GetTickCount() const override { return tickCount; }

    platform::CLocalTime localTime{2006, 3, 10, 14, 5, 9, 250};
    // While false, both counter calls return false and leave the caller's variable untouched.
    bool counterAvailable = true;
    std::int64_t counter = 0;
    // Counts per second: at this default one count is a nanosecond, so adding 1500000 to counter
    // moves the time by 1.5 ms.
    std::int64_t frequency = 1000000000;
    std::uint32_t tickCount = 0;

private:
    // Not owned; it must outlive this object, whose destructor installs it again.
    const platform::CClock* replaced;
};

} // namespace qel::testing

#endif
