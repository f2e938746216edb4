#include "datetimetext.h"

#include "clock.h"

#include <cstdio>

namespace qel {

namespace {

// Writes the text into `text`, reusing its room.
void FormatDateTime(std::u16string& text, long long month, long long day, long long year, long long hour,
                    long long minute, long long second, long long millisecond)
{
    // The text is plain ASCII, so it is formatted narrow and widened unit by
    // unit. 64-bit fields keep the hundredths-to-milliseconds product exact for
    // every 32-bit input.
    char buffer[128];
    const int written = std::snprintf(buffer, sizeof buffer, "%02lld/%02lld/%04lld %02lld:%02lld:%02lld:%03lld",
                                      month, day, year, hour, minute, second, millisecond);
    const std::size_t length =
        written < 0 ? 0 : (static_cast<std::size_t>(written) < sizeof buffer ? written : sizeof buffer - 1);
    text.resize(length);
    for (std::size_t i = 0; i < length; ++i) {
        text[i] = static_cast<char16_t>(static_cast<unsigned char>(buffer[i]));
    }
}

} // namespace

std::u16string DateTimeText(const CVXDateTimew& dateTime)
{
    std::u16string text;
    FormatDateTime(text, dateTime.GetMonth(), dateTime.GetDay(), dateTime.GetYear(), dateTime.GetHour(),
                   dateTime.GetMinutes(), dateTime.GetSeconds(), static_cast<long long>(dateTime.GetHundredths()) * 10);
    return text;
}

std::u16string_view LocalClockDateTimeView()
{
    thread_local std::u16string text;
    thread_local platform::CLocalTime formatted{};
    thread_local bool reusable = false;
    const platform::CLocalTime now = platform::GetClock().ReadLocalTime();
    if (reusable && now.year == formatted.year && now.month == formatted.month && now.day == formatted.day &&
        now.hour == formatted.hour && now.minute == formatted.minute && now.second == formatted.second &&
        now.millisecond >= 0 && now.millisecond <= 999) {
        // Within the second last formatted: only the last three units change.
        const std::size_t end = text.size();
        text[end - 3] = static_cast<char16_t>(u'0' + now.millisecond / 100);
        text[end - 2] = static_cast<char16_t>(u'0' + now.millisecond / 10 % 10);
        text[end - 1] = static_cast<char16_t>(u'0' + now.millisecond % 10);
        return text;
    }
    // A new second is written over the last one, in the same room.
    FormatDateTime(text, now.month, now.day, now.year, now.hour, now.minute, now.second, now.millisecond);
    formatted = now;
    reusable = now.millisecond >= 0 && now.millisecond <= 999 && text.size() >= 3;
    return text;
}

} // namespace qel
