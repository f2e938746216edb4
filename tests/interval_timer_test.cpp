/*
 * Checks the time a metric record measures since it was marked, and the error it gives when it
 * never was. The cases that need exact numbers declare a fake clock before the record, then move
 * its counter or tick count by hand between Mark() and GetElapsedTime(). The last case has no fake
 * clock and runs on real time, so it can check only the order of its readings.
 */
#include "support/fake_clock.h"
#include "vxmetricswimpl.h"

#include <gtest/gtest.h>

namespace qel {
namespace {

using M = CVXMetricsw;

TEST(IntervalTimer, UnmarkedRecordRefusesToMeasure)
{
    const CVXMetricswImpl record;
    try {
        record.GetElapsedTime();
        FAIL() << "no exception";
    } catch (const CVXExceptionw& e) {
        EXPECT_EQ(e.GetSource(), u"CVXMetricsw::SendMetricsTime");
        EXPECT_EQ(e.GetCode(), 0u);
        EXPECT_EQ(e.GetMessage(), u"You must call the Mark() function before calling SendMetricsTime()");
    }
}

TEST(IntervalTimer, ElapsedTimeInEachUnit)
{
    testing::CFakeClock clock;
    clock.counter = 5000000000;
    CVXMetricswImpl record;
    record.Mark();
    clock.counter += 1500000000; // 1.5 s at 10^9 counts per second

    struct Case {
        int unit;
        double expected;
    };
    // 1,500,000,000 counts are 1.5 s, which is 0.025 minutes (unit 3) or 1500 ms times the hours
    // in a millisecond (unit 4). The values 0, 9 and -1 give the same 1500 as unit 1: a unit the
    // record does not know measures in milliseconds.
    for (const Case& c : {Case{2, 1.5}, Case{3, 0.025}, Case{4, 1500.0 * 2.7777777777777776e-07}, Case{1, 1500.0},
                          Case{0, 1500.0}, Case{9, 1500.0}, Case{-1, 1500.0}}) {
        record.SetTimeUnit(static_cast<M::TimeUnitType>(c.unit));
        EXPECT_DOUBLE_EQ(record.GetElapsedTime(), c.expected) << "unit " << c.unit;
    }
}

TEST(IntervalTimer, EveryReadingMeasuresFromTheSameMark)
{
    testing::CFakeClock clock;
    clock.frequency = 1000; // counts of one millisecond
    clock.counter = 100;
    CVXMetricswImpl record;
    record.SetTimeUnit(M::TIME_UNIT_MILLISECONDS);
    record.Mark();
    clock.counter = 350;
    EXPECT_DOUBLE_EQ(record.GetElapsedTime(), 250.0);
    clock.counter = 600;
    EXPECT_DOUBLE_EQ(record.GetElapsedTime(), 500.0);
    record.Mark(); // marking again moves the start
    clock.counter = 610;
    EXPECT_DOUBLE_EQ(record.GetElapsedTime(), 10.0);
}

TEST(IntervalTimer, TickCountFallbackWithAndWithoutWrap)
{
    testing::CFakeClock clock;
    // With no counter the record falls back on the tick count, already in milliseconds, so no
    // frequency enters the result.
    clock.counterAvailable = false;
    CVXMetricswImpl record;
    record.SetTimeUnit(M::TIME_UNIT_MILLISECONDS);

    clock.tickCount = 1000;
    record.Mark();
    clock.tickCount = 1750;
    EXPECT_DOUBLE_EQ(record.GetElapsedTime(), 750.0);

    // 296 ms to the wrap, then 200 ms after it.
    clock.tickCount = 4294967000u;
    record.Mark();
    clock.tickCount = 200;
    EXPECT_DOUBLE_EQ(record.GetElapsedTime(), 496.0);
}

TEST(IntervalTimer, CopyMeasuresFromTheOriginalMark)
{
    testing::CFakeClock clock;
    clock.counter = 0;
    CVXMetricswImpl record;
    record.Mark();
    clock.counter = 2000000000;
    // The copy is made at 2 s and read at 3 s: 3.0 shows that it took over the mark, where a fresh
    // start would give 1.0. No unit is set, so this also fixes seconds as the default.
    const CVXMetricswImpl copy(record);
    clock.counter = 3000000000;
    EXPECT_DOUBLE_EQ(copy.GetElapsedTime(), 3.0);
}

TEST(IntervalTimer, SystemClockAdvances)
{
    CVXMetricswImpl record;
    record.SetTimeUnit(M::TIME_UNIT_MILLISECONDS);
    record.Mark();
    const double first = record.GetElapsedTime();
    const double second = record.GetElapsedTime();
    EXPECT_GE(first, 0.0);
    EXPECT_GE(second, first);
}

} // namespace
} // namespace qel
