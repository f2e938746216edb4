/*
 * Checks the date-time text, month/day/year and then the time down to milliseconds, made from a
 * CVXDateTimew or from the local clock. Most clock tests set the reading through CFakeClock's
 * localTime and compare the exact text; the last one reads the system clock and converts the text
 * back to a time. The two sources differ in their last field: a CVXDateTimew holds hundredths, a
 * clock reading milliseconds.
 */
#include "datetimetext.h"
#include "support/fake_clock.h"

#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <string>

namespace qel {
namespace {

// Converts unit by unit, which keeps ASCII as it is; the expected texts hold nothing else.
std::string Narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

TEST(DateTimeText, FromDateTimeValue)
{
    struct Case {
        CVXDateTimew value;
        const char* text;
    };
    // The last number is in hundredths and is written as milliseconds: 25 gives 250, 99 gives 990,
    // and 100 gives the four digits 1000. Shorter numbers are padded, so the year 999 becomes
    // 0999.
    const Case cases[] = {
        {CVXDateTimew(2006, 3, 9, 7, 4, 3, 25), "03/09/2006 07:04:03:250"},
        {CVXDateTimew(2005, 12, 31, 23, 59, 59, 99), "12/31/2005 23:59:59:990"},
        {CVXDateTimew(999, 1, 1, 0, 0, 0, 0), "01/01/0999 00:00:00:000"},
        // Values are formatted, not checked: wider numbers widen the field.
        {CVXDateTimew(12345, 13, 32, 24, 60, 61, 100), "13/32/12345 24:60:61:1000"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Narrow(DateTimeText(c.value)), c.text);
    }
}

TEST(DateTimeText, ExtremeHundredthsDoNotOverflow)
{
    // The largest 32-bit int: ten times it, 21474836470, no longer fits in an int, yet all its
    // digits must appear.
    const CVXDateTimew value(2006, 1, 2, 3, 4, 5, 2147483647);
    EXPECT_EQ(Narrow(DateTimeText(value)), "01/02/2006 03:04:05:21474836470");
}

TEST(DateTimeText, FromLocalClockUsesOneReading)
{
    testing::CFakeClock clock;
    // The last field is already in milliseconds, so 60 is written 060 and not 600.
    clock.localTime = {2006, 1, 2, 3, 4, 5, 60};
    EXPECT_EQ(Narrow(std::u16string(LocalClockDateTimeView())), "01/02/2006 03:04:05:060");
}

TEST(DateTimeText, TheTextOfASecondIsReusedForEveryReadingWithinIt)
{
    testing::CFakeClock clock;
    struct Step {
        platform::CLocalTime reading;
        const char* text;
    };
    // The order of the steps matters, as each starts from what the one before left. Going from 999
    // to 7 must rewrite all three digits, and the 5 after 1000 must bring the text back to its
    // usual length. The year 12345 moves the later fields one place right, so the 42 must land at
    // the moved place.
    const Step steps[] = {
        {{2006, 1, 2, 3, 4, 5, 60}, "01/02/2006 03:04:05:060"},
        {{2006, 1, 2, 3, 4, 5, 999}, "01/02/2006 03:04:05:999"},
        {{2006, 1, 2, 3, 4, 5, 7}, "01/02/2006 03:04:05:007"},
        {{2006, 1, 2, 3, 4, 6, 0}, "01/02/2006 03:04:06:000"},
        {{2007, 1, 2, 3, 4, 6, 0}, "01/02/2007 03:04:06:000"}, // only the year differs
        {{2007, 1, 2, 3, 4, 6, 1000}, "01/02/2007 03:04:06:1000"}, // out of range: formatted as it is
        {{2007, 1, 2, 3, 4, 6, 5}, "01/02/2007 03:04:06:005"},
        {{12345, 1, 2, 3, 4, 6, 5}, "01/02/12345 03:04:06:005"},
        {{12345, 1, 2, 3, 4, 6, 42}, "01/02/12345 03:04:06:042"},
    };
    for (const Step& step : steps) {
        clock.localTime = step.reading;
        EXPECT_EQ(Narrow(std::u16string(LocalClockDateTimeView())), step.text);
    }
}

TEST(DateTimeText, SystemLocalClockMatchesTheCalendar)
{
    // The same clock the library reads: time() may run on a coarser clock
    // that lags a tick behind.
    const auto now = [] {
        timespec reading{};
        clock_gettime(CLOCK_REALTIME, &reading);
        return reading.tv_sec;
    };
    // The text carries whole seconds, so the time read back from it must lie between these two
    // readings; all three may be equal.
    const std::time_t before = now();
    const std::string text = Narrow(std::u16string(LocalClockDateTimeView()));
    const std::time_t after = now();

    std::smatch parts;
    // The groups are turned into numbers below, and std::stoi throws on an empty one, so a text of
    // another form ends the test here.
    ASSERT_TRUE(std::regex_match(text, parts, std::regex(R"((\d\d)/(\d\d)/(\d{4}) (\d\d):(\d\d):(\d\d):(\d{3}))")))
        << text;
    std::tm local{};
    local.tm_mon = std::stoi(parts[1]) - 1;
    local.tm_mday = std::stoi(parts[2]);
    local.tm_year = std::stoi(parts[3]) - 1900;
    local.tm_hour = std::stoi(parts[4]);
    local.tm_min = std::stoi(parts[5]);
    local.tm_sec = std::stoi(parts[6]);
    // Leaves it to mktime to find whether daylight time holds on that date; 0 would state that it
    // does not.
    local.tm_isdst = -1;
    const std::time_t read = std::mktime(&local);
    EXPECT_GE(read, before);
    EXPECT_LE(read, after);
    EXPECT_LT(std::stoi(parts[7]), 1000);
}

} // namespace
} // namespace qel
