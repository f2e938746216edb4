// The clock's date-time in a sent document follows the zone the application
// sets, also within the second the clock last read.
#include <qel/messaging.h>
#include <qel/metricreader.h>
#include <qel/vxmetricsw.h>

#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>
#include <vector>

namespace qel {
namespace {

// Puts the process's TZ back as it was when the object was made.
class CZoneRestorer {
public:
    CZoneRestorer()
    {
        if (const char* zone = getenv("TZ")) {
            saved = zone;
        }
    }
    ~CZoneRestorer()
    {
        if (saved) {
            setenv("TZ", saved->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    CZoneRestorer(const CZoneRestorer&) = delete;
    CZoneRestorer& operator=(const CZoneRestorer&) = delete;

private:
    std::optional<std::string> saved;
};

void SetZone(const char* zone)
{
    setenv("TZ", zone, 1);
    tzset();
}

void SendOne()
{
    ASSERT_TRUE(CVXMetricsw::SendMetrics(CVXMetricsw::DOMAIN_UPTIME, u"web", u"w1", u"up", u"ops", 1.0, false)
                    .succeeded);
}

struct CClockTime {
    int minuteOfDay;
    int second;
};

// "MM/DD/YYYY HH:MM:SS:mmm"
CClockTime ClockTimeOf(const messaging::SentMessage& message)
{
    const std::u16string text = ReadMetricDocument(message.contents).dateTime;
    const auto number = [&](std::size_t at) { return (text.at(at) - u'0') * 10 + (text.at(at + 1) - u'0'); };
    return CClockTime{number(11) * 60 + number(14), number(17)};
}

TEST(ClockZone, ASendAfterTheZoneChangesCarriesTheNewZonesTime)
{
    const CZoneRestorer restorer;
    messaging::UseTransport("memory:");
    messaging::TakeSentMessages();
    // UTC, five hours east of it, UTC again: three sends, most often in one
    // second; tried again when they were not.
    for (int attempt = 0; attempt < 10; ++attempt) {
        SetZone("UTC0");
        SendOne();
        SetZone("VXT-5");
        SendOne();
        SetZone("UTC0");
        SendOne();
        const std::vector<messaging::SentMessage> sent = messaging::TakeSentMessages();
        ASSERT_EQ(sent.size(), 3u);
        const CClockTime first = ClockTimeOf(sent[0]);
        const CClockTime east = ClockTimeOf(sent[1]);
        const CClockTime last = ClockTimeOf(sent[2]);
        if (first.second != east.second || east.second != last.second) {
            continue;
        }
        EXPECT_EQ(east.minuteOfDay, (first.minuteOfDay + 300) % 1440);
        EXPECT_EQ(last.minuteOfDay, first.minuteOfDay);
        return;
    }
    FAIL() << "no three sends fell within one second";
}

} // namespace
} // namespace qel
