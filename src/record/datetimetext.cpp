#include "datetimetext.h"

#include "clock.h"

#include <cstdio>

namespace qel {

namespace {

std::u16string FormatDateTime(long long month, long long day, long long year, long long hour, long long minute,
                              long long second, long long millisecond)
{
    // The text is plain ASCII, so it is formatted narrow and widened unit by
    // unit. 64-bit fields keep the hundredths-to-milliseconds product exact for
    // every 32-bit input.
    char buffer[128];
    const int written = std::snprintf(buffer, sizeof buffer, "%02lld/%02lld/%04lld %02lld:%02lld:%02lld:%03lld",
                                      month, day, year, hour, minute, second, millisecond);
    const std::size_t length =
        written < 0 ? 0 : (static_cast<std::size_t>(written) < sizeof buffer ? written : sizeof buffer - 1);
    return std::u16string(buffer, buffer + length);
}

} // namespace

std::u16string DateTimeText(const CVXDateTimew& dateTime)
{
    return FormatDateTime(dateTime.GetMonth(), dateTime.GetDay(), dateTime.GetYear(), dateTime.GetHour(),
                          dateTime.GetMinutes(), dateTime.GetSeconds(),
                          static_cast<long long>(dateTime.GetHundredths()) * 10);
}

std::u16string LocalClockDateTimeText()
{
    const platform::CLocalTime now = platform::GetClock().ReadLocalTime();
    return FormatDateTime(now.month, now.day, now.year, now.hour, now.minute, now.second, now.millisecond);
}

} // namespace qel
