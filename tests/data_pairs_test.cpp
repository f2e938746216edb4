/*
 * Checks how a record keeps its key and value pairs: how they are cut, ordered, replaced and
 * removed. The tests fill a record of their own through AddDataPair and compare what GetDataPairs
 * then returns, so they share no state. Lengths are counted in UTF-16 units: 50 for a key, 255 for
 * a value, but 50 for a value whose key is an attribute key such as ATTR_1 or ATTR_7.
 */
#include "vxmetricswimpl.h"

#include <gtest/gtest.h>

#include <string>

namespace qel {
namespace {

using Pairs = CVXMetricswImpl::DataPairs;

std::u16string Units(std::size_t count, char16_t unit) { return std::u16string(count, unit); }

// The 60-unit key is stored as its first 50 units. Removal must cut its argument the same way, or
// the long key would match nothing and the pair would stay.
TEST(DataPairs, LongKeyIsCutAndRemovedByTheSameLongKey)
{
    CVXMetricswImpl record;
    const std::u16string key = Units(50, u'k') + Units(10, u'z');
    record.AddDataPair(key, u"v");
    EXPECT_EQ(record.GetDataPairs(), (Pairs{{Units(50, u'k'), u"v"}}));
    record.RemoveDataPair(key);
    EXPECT_TRUE(record.GetDataPairs().empty());
}

TEST(DataPairs, ValueLimitDependsOnTheKey)
{
    struct Case {
        std::u16string key;
        std::size_t given;
        std::size_t stored;
    };
    // ATTR_7 cuts 300 units to 50, while ATTR_8 keeps up to 255 of them. ATTR_0, ATTR_10, attr_3
    // and a bare ATTR_ have the ordinary limit too, so the 70 units given stay whole.
    const Case cases[] = {
        {u"ATTR_1", 70, 50}, {u"ATTR_3", 70, 50},   {u"ATTR_7", 300, 50},  {u"ATTR_8", 70, 70},
        {u"ATTR_0", 70, 70}, {u"ATTR_10", 70, 70},  {u"attr_3", 70, 70},   {u"ATTR_", 70, 70},
        {u"NAME", 300, 255}, {u"ATTR_8", 300, 255}, {u"ATTR_3", 50, 50},   {u"NAME", 255, 255},
        // A key cut to 50 units is judged as cut: this one is no attribute key.
        {u"ATTR_3" + Units(50, u'x'), 70, 70},
    };
    for (const Case& c : cases) {
        CVXMetricswImpl record;
        record.AddDataPair(c.key, Units(c.given, u'v'));
        // Stops the test when there is no pair, since the next line dereferences begin().
        ASSERT_EQ(record.GetDataPairs().size(), 1u);
        EXPECT_EQ(record.GetDataPairs().begin()->second.size(), c.stored)
            << std::string(c.key.begin(), c.key.end()) << " with " << c.given;
    }
}

TEST(DataPairs, CutsNeverSplitASurrogatePair)
{
    CVXMetricswImpl record;
    // This character takes two units. After 49 units of key it ends at 51, and a cut at 50 would
    // leave half of it, so the whole character goes and 49 units stay. The value goes from 256 to
    // 254 in the same way.
    const std::u16string grinning = u"\U0001F600";
    record.AddDataPair(Units(49, u'k') + grinning, Units(254, u'v') + grinning);
    record.AddDataPair(u"ATTR_4", Units(49, u'a') + grinning);
    EXPECT_EQ(record.GetDataPairs(), (Pairs{{u"ATTR_4", Units(49, u'a')}, {Units(49, u'k'), Units(254, u'v')}}));
}

TEST(DataPairs, KeysAreOrderedAndReplacedInPlace)
{
    CVXMetricswImpl record;
    record.AddDataPair(u"B", u"first");
    record.AddDataPair(u"A", u"a");
    record.AddDataPair(u"B", u"second");
    EXPECT_EQ(record.GetDataPairs(), (Pairs{{u"A", u"a"}, {u"B", u"second"}}));
}

TEST(DataPairs, OrderComparesUnitsAsUnsignedNumbers)
{
    CVXMetricswImpl record;
    // Added out of order, so the order read back is the map's own and not that of the calls.
    for (const char16_t* key : {u"b", u"\uFF21", u"ATTR_2", u"Zeta", u"Z", u"\U0001F600"}) {
        record.AddDataPair(key, u"v");
    }
    std::u16string order;
    for (const auto& pair : record.GetDataPairs()) {
        order += pair.first + u"|";
    }
    // Upper case before lower case; a prefix before its longer text; a
    // surrogate (0xD83D) before U+FF21.
    EXPECT_EQ(order, u"ATTR_2|Z|Zeta|b|\U0001F600|\uFF21|");
}

TEST(DataPairs, RemovingAbsentKeysAndEmptyingAnEmptyMapDoNothing)
{
    CVXMetricswImpl record;
    record.RemoveAllDataPairs();
    record.RemoveDataPair(u"absent");
    EXPECT_TRUE(record.GetDataPairs().empty());
    record.AddDataPair(u"a", u"1");
    record.AddDataPair(u"b", u"2");
    // With two pairs present, removing the wrong one would show in the size.
    record.RemoveDataPair(u"absent");
    EXPECT_EQ(record.GetDataPairs().size(), 2u);
    record.RemoveAllDataPairs();
    EXPECT_TRUE(record.GetDataPairs().empty());
}

// Empty text does not mean absent: an empty key is a key like another, and an empty value neither
// drops its pair nor removes it.
TEST(DataPairs, EmptyKeysAndValuesAreStoredAsGiven)
{
    CVXMetricswImpl record;
    record.AddDataPair(u"", u"");
    record.AddDataPair(u"k", u"");
    EXPECT_EQ(record.GetDataPairs(), (Pairs{{u"", u""}, {u"k", u""}}));
}

} // namespace
} // namespace qel
