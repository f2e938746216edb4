/*
 * Pins down how a metrics record stores, cuts, validates, copies and times its data, and the order
 * of its virtual functions. Two ways of filling a record are kept apart: setters cut most texts to
 * a limit, while the field constructor stores them whole. Neither checks the domain; that waits
 * for AssertValid, which throws on the first problem it meets. Elapsed time needs an earlier Mark,
 * and the mark travels with copies and assignments, so those tests put a fake clock in place
 * before marking. FilledRecord and ExpectSameFields serve the copy and assignment tests.
 */
#include "support/fake_clock.h"
#include "support/virtual_slot.h"
#include "vxmetricswimpl.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace qel {
namespace {

using Record = CVXMetricswImpl;

// Lengths count UTF-16 code units, not characters, which is also how the setters' limits are
// measured.
std::u16string Units(std::size_t count, char16_t unit = u'a') { return std::u16string(count, unit); }

// Checks the source as well as the message, because AssertValid also lets through errors raised by
// the domain lookup, and the source tells the two apart. An exception of another type isn't caught
// here and fails the test.
void ExpectInvalid(const Record& record, const char16_t* source, const char16_t* message)
{
    try {
        record.AssertValid();
        ADD_FAILURE() << "record is valid";
    } catch (const CVXExceptionw& e) {
        EXPECT_EQ(e.GetSource(), source);
        EXPECT_EQ(e.GetCode(), 0u);
        EXPECT_EQ(e.GetMessage(), message);
    }
}

TEST(Record, DefaultRecordIsEmptyAndUnmarked)
{
    const Record record;
    EXPECT_EQ(record.GetDomain(), CVXMetricsw::DOMAIN_NONE);
    for (const std::u16string& text : {record.GetSystem(), record.GetInstance(), record.GetContext(),
                                       record.GetDateTime(), record.GetGroupContact(), record.GetHostName(),
                                       record.GetWorker()}) {
        EXPECT_TRUE(text.empty());
    }
    EXPECT_EQ(record.GetCountValue(), 0.0);
    EXPECT_EQ(record.GetTimeUnit(), CVXMetricsw::TIME_UNIT_SECONDS);
    EXPECT_TRUE(record.GetDataPairs().empty());
    // Without a Mark there is no start to measure from, so asking is an error rather than a zero.
    EXPECT_THROW(record.GetElapsedTime(), CVXExceptionw);
}

// One row per text field with a limit. The member pointers let a single loop put each setter and
// getter pair through the same cases.
struct LimitedSetter {
    const char* name;
    std::size_t limit;
    void (Record::*set)(const std::u16string&);
    std::u16string (Record::*get)() const;
};

TEST(Record, SettersCutTextsToTheirLimits)
{
    const LimitedSetter setters[] = {
        {"system", 255, &Record::SetSystem, &Record::GetSystem},
        {"instance", 255, &Record::SetInstance, &Record::GetInstance},
        {"context", 255, &Record::SetContext, &Record::GetContext},
        {"groupContact", 50, &Record::SetGroupContact, &Record::GetGroupContact},
        {"hostName", 50, &Record::SetHostName, &Record::GetHostName},
        {"worker", 30, &Record::SetWorker, &Record::GetWorker},
    };
    const std::u16string grinning = u"\U0001F600"; // a surrogate pair
    for (const LimitedSetter& s : setters) {
        SCOPED_TRACE(s.name);
        Record record;
        // Stores into the same record each time, so every case also shows that the previous value
        // is fully replaced.
        const auto stored = [&](const std::u16string& text) {
            (record.*s.set)(text);
            return (record.*s.get)();
        };
        EXPECT_EQ(stored(Units(s.limit)), Units(s.limit));
        // One unit over the limit loses just that unit: 31 units given to the worker come back as
        // 30. The different letter keeps the value stored before from passing for this one.
        EXPECT_EQ(stored(Units(s.limit + 1, u'b')), Units(s.limit, u'b'));
        EXPECT_EQ(stored(u""), u"");
        // A pair that straddles the limit is dropped whole, never split.
        EXPECT_EQ(stored(Units(s.limit - 1) + grinning), Units(s.limit - 1));
        // Here the pair ends exactly at the limit and stays: for the worker, 28 units and the 2 of
        // the pair make 30, and only the z is cut.
        EXPECT_EQ(stored(Units(s.limit - 2) + grinning + u"z"), Units(s.limit - 2) + grinning);
        // A lone high surrogate at the cut is not half of a pair: cut as usual.
        EXPECT_EQ(stored(Units(s.limit - 1) + u"\xD83D" + u"z"), Units(s.limit - 1) + u"\xD83D");
    }
}

TEST(Record, DateTimeSetterHasNoLimitAndNoCheck)
{
    Record record;
    record.SetDateTime(Units(1000, u'x'));
    EXPECT_EQ(record.GetDateTime(), Units(1000, u'x'));
    // A short value after the long one shows that the text is replaced, and that text which is no
    // date is taken as it is.
    record.SetDateTime(u"x");
    EXPECT_EQ(record.GetDateTime(), u"x");
}

TEST(Record, ScalarSettersStoreUnchecked)
{
    Record record;
    // 24 is no domain of the catalogue. The setter takes it all the same, and only AssertValid
    // turns it down.
    record.SetDomain(static_cast<CVXMetricsw::DomainType>(24));
    record.SetCountValue(-1e300);
    record.SetTimeUnit(static_cast<CVXMetricsw::TimeUnitType>(9));
    EXPECT_EQ(record.GetDomain(), 24);
    EXPECT_EQ(record.GetCountValue(), -1e300);
    EXPECT_EQ(record.GetTimeUnit(), 9);
}

// Unlike the setters, the constructor cuts nothing: 300 units stay although SetSystem stops at
// 255, and 40 stay for the worker although SetWorker stops at 30. Code that reads a record can't
// rely on the setters' limits.
TEST(Record, FieldConstructorStoresTextsWhole)
{
    const Record record(CVXMetricsw::DOMAIN_SAP, Units(300, u's'), Units(301, u'i'), Units(302, u'c'),
                        u"not a date", 7.25, Units(60, u'g'), Units(61, u'h'), Units(40, u'w'));
    EXPECT_EQ(record.GetDomain(), CVXMetricsw::DOMAIN_SAP);
    EXPECT_EQ(record.GetSystem(), Units(300, u's'));
    EXPECT_EQ(record.GetInstance(), Units(301, u'i'));
    EXPECT_EQ(record.GetContext(), Units(302, u'c'));
    EXPECT_EQ(record.GetDateTime(), u"not a date");
    EXPECT_EQ(record.GetCountValue(), 7.25);
    EXPECT_EQ(record.GetGroupContact(), Units(60, u'g'));
    EXPECT_EQ(record.GetHostName(), Units(61, u'h'));
    EXPECT_EQ(record.GetWorker(), Units(40, u'w'));
    // The constructor takes no time unit and sets no mark, so both are as in a default record.
    EXPECT_EQ(record.GetTimeUnit(), CVXMetricsw::TIME_UNIT_SECONDS);
    EXPECT_THROW(record.GetElapsedTime(), CVXExceptionw);
}

TEST(Record, ValidationNamesTheFirstMissingFieldInOrder)
{
    const char16_t* source = u"CVXMetricswImpl::AssertValid";
    Record record;
    // The steps build on each other: each fills one more field of the same record and expects the
    // complaint to move on to the next one. The first fills nothing, so it tests the default
    // record. Reordering the rows would break the chain.
    const std::vector<std::pair<std::function<void()>, const char16_t*>> steps = {
        {[] {}, u"You must specify a valid domain"},
        {[&] { record.SetDomain(CVXMetricsw::DOMAIN_BACKEND); }, u"You must specify a system"},
        {[&] { record.SetSystem(u"orders"); }, u"You must specify an instance"},
        {[&] { record.SetInstance(u"db1"); }, u"You must specify a context"},
        {[&] { record.SetContext(u"rows"); }, u"You must specify a group contact"},
    };
    for (const auto& [fill, message] : steps) {
        fill();
        ExpectInvalid(record, source, message);
    }
    // Host name, worker, date-time, count and pairs are not required.
    record.SetGroupContact(u"dba");
    EXPECT_NO_THROW(record.AssertValid());
}

TEST(Record, DomainOutsideTheCatalogueFailsValidationWithTheCatalogueError)
{
    // One value too high and one negative. All required texts are filled, so only the domain can
    // be at fault. The error comes from the name lookup and differs from the one for DOMAIN_NONE,
    // which asks for a valid domain.
    for (int value : {24, -5}) {
        Record record(static_cast<CVXMetricsw::DomainType>(value), u"s", u"i", u"c", u"", 1.0, u"g", u"", u"");
        ExpectInvalid(record, u"CVXMetricsw::GetDomainName", u"Invalid DomainType value");
    }
}

TEST(Record, ValidationRunsTheDomainCheckBeforeTheOthers)
{
    // Every text is empty too, so a check on system, instance, context or group contact that ran
    // first would show its own message instead.
    const Record record(static_cast<CVXMetricsw::DomainType>(24), u"", u"", u"", u"", 0.0, u"", u"", u"");
    ExpectInvalid(record, u"CVXMetricsw::GetDomainName", u"Invalid DomainType value");
}

// Each text is different, so a copy that swaps two fields is noticed. Hours replace the default
// seconds for the same reason, and two pairs show whether their order is kept. The record is left
// unmarked; a test that needs a mark sets it.
Record FilledRecord()
{
    Record record(CVXMetricsw::DOMAIN_ZOB, u"sys", u"inst", u"ctx", u"dt", 3.5, u"grp", u"host", u"wkr");
    record.SetTimeUnit(CVXMetricsw::TIME_UNIT_HOURS);
    record.AddDataPair(u"k1", u"v1");
    record.AddDataPair(u"k2", u"v2");
    return record;
}

// The mark has no getter and isn't compared here, so callers check it through GetElapsedTime.
void ExpectSameFields(const Record& actual, const Record& expected)
{
    EXPECT_EQ(actual.GetDomain(), expected.GetDomain());
    EXPECT_EQ(actual.GetSystem(), expected.GetSystem());
    EXPECT_EQ(actual.GetInstance(), expected.GetInstance());
    EXPECT_EQ(actual.GetContext(), expected.GetContext());
    EXPECT_EQ(actual.GetDateTime(), expected.GetDateTime());
    EXPECT_EQ(actual.GetGroupContact(), expected.GetGroupContact());
    EXPECT_EQ(actual.GetHostName(), expected.GetHostName());
    EXPECT_EQ(actual.GetWorker(), expected.GetWorker());
    EXPECT_EQ(actual.GetCountValue(), expected.GetCountValue());
    EXPECT_EQ(actual.GetTimeUnit(), expected.GetTimeUnit());
    EXPECT_EQ(actual.GetDataPairs(), expected.GetDataPairs());
}

TEST(Record, CopyCarriesFieldsPairsAndMark)
{
    testing::CFakeClock clock;
    // A start other than zero shows that the elapsed time is a difference and not the bare
    // counter.
    clock.counter = 1000;
    Record source = FilledRecord();
    source.Mark();
    const Record copy(source);
    ExpectSameFields(copy, source);
    // The counter runs in nanoseconds, and the LL keeps the product from overflowing a 32-bit int.
    // The difference of 3600 seconds reads as 1.0 because the record's unit is hours, which the
    // copy has to carry along with the mark.
    clock.counter = 1000 + 3600LL * 1000000000; // one hour later
    EXPECT_DOUBLE_EQ(copy.GetElapsedTime(), 1.0);
    EXPECT_DOUBLE_EQ(source.GetElapsedTime(), 1.0);
}

TEST(Record, AssignmentReplacesEverythingIncludingPairsAndMark)
{
    testing::CFakeClock clock;
    const Record source = FilledRecord();
    Record target(CVXMetricsw::DOMAIN_CPAT, u"other", u"", u"", u"", 9.0, u"", u"", u"");
    // The target gets a pair and a mark of its own, so an assignment that appended pairs or left
    // the old mark standing would be caught.
    target.AddDataPair(u"old", u"gone");
    target.Mark();
    target = source;
    ExpectSameFields(target, source);
    // The source was never marked, so neither is the target now.
    EXPECT_THROW(target.GetElapsedTime(), CVXExceptionw);
}

TEST(Record, SelfAssignmentKeepsThePairs)
{
    Record record = FilledRecord();
    // An independent copy taken beforehand, since afterwards the record could only be compared
    // with itself. An assignment that cleared its own pairs before copying would lose them here.
    const Record before(record);
    Record& alias = record;
    record = alias;
    ExpectSameFields(record, before);
}

// Callers built against the class reach a virtual function by its slot number, so moving or
// inserting one would make them call the wrong function. The list below is the order to keep; a
// new virtual function can only go after the last one.
TEST(Record, VirtualOperationsKeepTheirOrder)
{
    using testing::VirtualSlot;
    // Slots 0 and 1 hold the destructor.
    const std::vector<std::pair<const char*, std::ptrdiff_t>> slots = {
        {"GetContext", VirtualSlot(&Record::GetContext)},
        {"GetCountValue", VirtualSlot(&Record::GetCountValue)},
        {"GetDateTime", VirtualSlot(&Record::GetDateTime)},
        {"GetDomain", VirtualSlot(&Record::GetDomain)},
        {"GetGroupContact", VirtualSlot(&Record::GetGroupContact)},
        {"GetHostName", VirtualSlot(&Record::GetHostName)},
        {"GetInstance", VirtualSlot(&Record::GetInstance)},
        {"GetSystem", VirtualSlot(&Record::GetSystem)},
        {"GetTimeUnit", VirtualSlot(&Record::GetTimeUnit)},
        {"GetWorker", VirtualSlot(&Record::GetWorker)},
        {"SetDomain", VirtualSlot(&Record::SetDomain)},
        {"SetSystem", VirtualSlot(&Record::SetSystem)},
        {"SetInstance", VirtualSlot(&Record::SetInstance)},
        {"SetContext", VirtualSlot(&Record::SetContext)},
        {"SetDateTime", VirtualSlot(&Record::SetDateTime)},
        {"SetGroupContact", VirtualSlot(&Record::SetGroupContact)},
        {"SetCountValue", VirtualSlot(&Record::SetCountValue)},
        {"SetHostName", VirtualSlot(&Record::SetHostName)},
        {"SetWorker", VirtualSlot(&Record::SetWorker)},
        {"SetTimeUnit", VirtualSlot(&Record::SetTimeUnit)},
        {"AddDataPair", VirtualSlot(&Record::AddDataPair)},
        {"RemoveDataPair", VirtualSlot(&Record::RemoveDataPair)},
        {"RemoveAllDataPairs", VirtualSlot(&Record::RemoveAllDataPairs)},
        {"Mark", VirtualSlot(&Record::Mark)},
        {"GetElapsedTime", VirtualSlot(&Record::GetElapsedTime)},
        {"SendMetricsTime", VirtualSlot(&Record::SendMetricsTime)},
        {"SendMetricsValue", VirtualSlot(&Record::SendMetricsValue)},
    };
    for (std::size_t i = 0; i < slots.size(); ++i) {
        // The list starts behind the destructor's two slots: GetContext at index 0 is expected in
        // slot 2, and SendMetricsValue at index 26 in slot 28. A function inserted midway shifts
        // all that follow, so the first name reported points to the place.
        EXPECT_EQ(slots[i].second, static_cast<std::ptrdiff_t>(i + 2)) << slots[i].first;
    }
}

} // namespace
} // namespace qel
