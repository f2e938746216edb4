// The one textual form of a date-time: "MM/DD/YYYY hh:mm:ss:mmm",
// for example 03/10/2006 14:05:09:250.
#ifndef QEL_RECORD_DATETIMETEXT_H
#define QEL_RECORD_DATETIMETEXT_H

#include <qel/vxdatetimew.h>

#include <string>
#include <string_view>

namespace qel {

// From a date-time value; the milliseconds are its hundredths times ten.
std::u16string DateTimeText(const CVXDateTimew& dateTime);

// From the local clock, read once, without an allocation: each thread formats a second once and then
// writes only the milliseconds. The text stays the thread's until its next
// call.
std::u16string_view LocalClockDateTimeView();

} // namespace qel

#endif
