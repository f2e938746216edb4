/*
 * Checks what CVXMetricsw objects store and how their error policy acts, without sending a metric.
 * The cases fill an object through a constructor or setters and read it back through getters or
 * the shared ReadFields and ExpectFields helpers. The policy flag decides the failure cases: with
 * it off a bad call returns a neutral value, with it on the same call throws CVXExceptionw. Each
 * case makes its own objects, so their order does not matter.
 */
#include "support/constructor_forms.h"
#include "support/metric_fields.h"

#include <qel/vxmetricsw.h>

#include <gtest/gtest.h>

#include <string>

namespace qel {
namespace {

using testing::CMetricFields;
using testing::ExpectFields;
using testing::ReadFields;

TEST(MetricsObject, EveryConstructorFormStoresEachValueInItsField)
{
    for (const auto& form : testing::ConstructorForms()) {
        for (bool useExceptions : {false, true}) {
            SCOPED_TRACE(std::string("form ") + form.name + (useExceptions ? ", rethrowing" : ", absorbing"));
            form.construct(useExceptions, [&](CVXMetricsw& m) {
                ExpectFields(m, form.expected);
                EXPECT_EQ(m.IsUsingExceptions(), useExceptions);
            });
        }
    }
}

TEST(MetricsObject, DefaultConstructorAbsorbs)
{
    CVXMetricsw m;
    EXPECT_FALSE(m.IsUsingExceptions());
    ExpectFields(m, CMetricFields{});
}

TEST(MetricsObject, ConstructorsStoreTextsWholeButSettersCut)
{
    // 300 units exceed both setter limits checked below, 255 for the system and 30 for the worker,
    // so one text shows both cuts.
    const std::u16string longText(300, u'x');
    CVXMetricsw m(CVXMetricsw::DOMAIN_SAP, longText, longText, longText, longText, longText, longText, 1.0,
                  false);
    EXPECT_EQ(m.GetSystem(), longText);
    EXPECT_EQ(m.GetWorker(), longText);
    m.SetSystem(longText);
    m.SetWorker(longText);
    EXPECT_EQ(m.GetSystem(), std::u16string(255, u'x'));
    EXPECT_EQ(m.GetWorker(), std::u16string(30, u'x'));
}

TEST(MetricsObject, SettersReachTheirOwnFields)
{
    CVXMetricsw m;
    m.SetDomain(CVXMetricsw::DOMAIN_VMS);
    // Each text is a different letter, so a setter that wrote to another text field would show in
    // the comparison.
    m.SetSystem(u"S");
    m.SetInstance(u"I");
    m.SetContext(u"C");
    m.SetGroupContact(u"G");
    m.SetHostName(u"H");
    m.SetWorker(u"W");
    m.SetCountValue(-2.5);
    m.SetDateTime(u"D");
    m.SetTimeUnit(CVXMetricsw::TIME_UNIT_MINUTES);
    CMetricFields expected;
    expected.domain = CVXMetricsw::DOMAIN_VMS;
    expected.system = u"S";
    expected.instance = u"I";
    expected.context = u"C";
    expected.groupContact = u"G";
    expected.hostName = u"H";
    expected.worker = u"W";
    expected.countValue = -2.5;
    expected.dateTime = u"D";
    expected.timeUnit = CVXMetricsw::TIME_UNIT_MINUTES;
    ExpectFields(m, expected);

    // The month comes first, single digits are padded, and the last argument counts hundredths: 25
    // becomes 250 in the milliseconds place.
    m.SetDateTime(CVXDateTimew(2006, 3, 9, 7, 4, 3, 25));
    EXPECT_EQ(m.GetDateTime(), u"03/09/2006 07:04:03:250");
}

TEST(MetricsObject, SetterNeverSplitsASurrogatePair)
{
    CVXMetricsw m;
    // The emoji takes two UTF-16 units, so the text has 254 + 2 = 256. A plain cut at 255 would
    // leave half a pair; the setter drops both halves and keeps 254.
    m.SetSystem(std::u16string(254, u'a') + u"\U0001F600");
    EXPECT_EQ(m.GetSystem(), std::u16string(254, u'a'));
}

TEST(MetricsObject, DomainConversionsFollowThePolicy)
{
    CVXMetricsw m;
    EXPECT_EQ(m.GetDomainName(CVXMetricsw::DOMAIN_BACKEND), u"BACKEND");
    EXPECT_EQ(m.GetDomainFromName(u"KOTABERU"), CVXMetricsw::DOMAIN_KOTABERU);
    // Names match by exact case; under the absorbing policy a failed lookup gives DOMAIN_NONE.
    EXPECT_EQ(m.GetDomainFromName(u"backend"), CVXMetricsw::DOMAIN_NONE);
    EXPECT_EQ(m.GetDomainName(static_cast<CVXMetricsw::DomainType>(24)), u"");

    m.SetUseExceptions(true);
    try {
        m.GetDomainFromName(u"backend");
        FAIL() << "no exception";
    } catch (const CVXExceptionw& e) {
        EXPECT_EQ(e.GetSource(), u"CVXMetricsw::GetDomainFromName");
        EXPECT_EQ(e.GetMessage(), u"backend is not a valid domain name");
    }
    try {
        m.GetDomainName(CVXMetricsw::DOMAIN_NONE);
        FAIL() << "no exception";
    } catch (const CVXExceptionw& e) {
        EXPECT_EQ(e.GetSource(), u"CVXMetricsw::GetDomainName");
        EXPECT_EQ(e.GetMessage(), u"Invalid DomainType value");
    }
}

TEST(MetricsObject, ElapsedTimeBeforeMarkFollowsThePolicy)
{
    CVXMetricsw m(false);
    EXPECT_EQ(m.GetElapsedTime(), 0.0);
    m.SetUseExceptions(true);
    try {
        m.GetElapsedTime();
        FAIL() << "no exception";
    } catch (const CVXExceptionw& e) {
        EXPECT_EQ(e.GetSource(), u"CVXMetricsw::SendMetricsTime");
        EXPECT_EQ(e.GetMessage(), u"You must call the Mark() function before calling SendMetricsTime()");
    }
    m.Mark();
    // Zero is accepted because the clock may not advance between two calls this close.
    EXPECT_GE(m.GetElapsedTime(), 0.0);
}

TEST(MetricsObject, CopyIsIndependentAndKeepsThePolicy)
{
    CVXMetricsw original(CVXMetricsw::DOMAIN_ZOC, u"s", u"i", u"c", u"g", u"h", u"w", 4.0, u"dt", true);
    original.SetTimeUnit(CVXMetricsw::TIME_UNIT_HOURS);
    CVXMetricsw copy(original);
    EXPECT_TRUE(copy.IsUsingExceptions());
    EXPECT_TRUE(ReadFields(copy) == ReadFields(original));
    copy.SetSystem(u"changed");
    EXPECT_EQ(original.GetSystem(), u"s");
}

TEST(MetricsObject, AssignmentCopiesPolicyAndFields)
{
    const CVXMetricsw source(CVXMetricsw::DOMAIN_UNIX, u"s", u"i", u"c", u"g", u"h", u"w", 4.0, u"dt", true);
    CVXMetricsw target(false);
    CVXMetricsw& result = (target = source);
    EXPECT_EQ(&result, &target);
    EXPECT_TRUE(target.IsUsingExceptions());
    EXPECT_TRUE(ReadFields(target) == ReadFields(source));

    // Assigns the object to itself through a reference. An operator= that cleared its target
    // before reading the source would lose the fields here.
    CVXMetricsw& alias = target;
    target = alias;
    EXPECT_TRUE(ReadFields(target) == ReadFields(source));
}

TEST(MetricsObject, AMarkIsCopiedWithTheObject)
{
    // The rethrowing policy is what makes this case tell: without a mark GetElapsedTime would
    // throw, whereas an absorbing object would just return 0.0 and hide a lost mark.
    CVXMetricsw marked(true);
    marked.Mark();
    const CVXMetricsw copy(marked);
    CVXMetricsw assigned(true);
    assigned = marked;
    EXPECT_NO_THROW(copy.GetElapsedTime());
    EXPECT_NO_THROW(assigned.GetElapsedTime());
}

TEST(MetricsObject, ExceptionReachesTheCallerAsTheSameObject)
{
    CVXMetricsw m(true);
    try {
        m.GetDomainFromName(u"x");
        FAIL() << "no exception";
    } catch (const std::exception& e) {
        // The cast succeeds only if the thrown object is still a CVXExceptionw; one sliced to
        // std::exception on the way would give a null pointer.
        const auto* vx = dynamic_cast<const CVXExceptionw*>(&e);
        ASSERT_NE(vx, nullptr);
        EXPECT_EQ(vx->GetMessage(), u"x is not a valid domain name");
        EXPECT_STREQ(e.what(), "x is not a valid domain name");
    }
}

} // namespace
} // namespace qel
