// Interval timing on the platform's high-resolution counter, falling back to
// the millisecond tick count where the counter is unavailable.
#ifndef QEL_RECORD_INTERVALTIMER_H
#define QEL_RECORD_INTERVALTIMER_H

#include <qel/vxmetricsw.h>

#include <cstdint>

namespace qel {

constexpr std::int64_t notMarked = -1;

// A reading to measure from: the counter, or the tick count.
std::int64_t ReadIntervalMark();

// Milliseconds since `markTime`; throws CVXExceptionw when it is notMarked.
double ElapsedMilliseconds(std::int64_t markTime);

// Milliseconds in `unit`; any unit but seconds, minutes and hours is
// milliseconds.
double InTimeUnit(double milliseconds, CVXMetricsw::TimeUnitType unit);

} // namespace qel

#endif
