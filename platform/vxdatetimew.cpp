/*
 * Holds a date and time as seven separate numbers, taken from the constructor's arguments and
 * handed back by the getters. No range is checked here and nothing carries over, so month 13 is
 * not refused.
 */
#include <qel/vxdatetimew.h>

namespace qel {

CVXDateTimew::CVXDateTimew(int year, int month, int day, int hour, int minutes, int seconds, int hundredths)
    : year(year), month(month), day(day), hour(hour), minutes(minutes), seconds(seconds), hundredths(hundredths)
{
}

std::int32_t CVXDateTimew::GetYear() const { return year; }
std::int32_t CVXDateTimew::GetMonth() const { return month; }
std::int32_t CVXDateTimew::GetDay() const { return day; }
std::int32_t CVXDateTimew::GetHour() const { return hour; }
std::int32_t CVXDateTimew::GetMinutes() const { return minutes; }
std::int32_t CVXDateTimew::GetSeconds() const { return seconds; }
std::int32_t CVXDateTimew::GetHundredths() const { return hundredths; }

} // namespace qel
