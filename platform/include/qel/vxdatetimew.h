// A calendar date-time value with hundredths of a second. The values are kept
// as given: the metrics library formats them, it does not check them.
#ifndef QEL_VXDATETIMEW_H
#define QEL_VXDATETIMEW_H

#include <qel/vxplatform_export.h>

#include <cstdint>

namespace qel {

class VXPLATFORM_API CVXDateTimew {
public:
    CVXDateTimew(int year, int month, int day, int hour, int minutes, int seconds, int hundredths);

    std::int32_t GetYear() const;       // full year, e.g. 2006
    std::int32_t GetMonth() const;      // 1 to 12
    std::int32_t GetDay() const;        // day of the month
    std::int32_t GetHour() const;       // 0 to 23
    std::int32_t GetMinutes() const;
    std::int32_t GetSeconds() const;
    std::int32_t GetHundredths() const; // 0 to 99

private:
    std::int32_t year;
    std::int32_t month;
    std::int32_t day;
    std::int32_t hour;
    std::int32_t minutes;
    std::int32_t seconds;
    std::int32_t hundredths;
};

} // namespace qel

#endif
