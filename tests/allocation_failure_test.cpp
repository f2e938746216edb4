// Running out of memory while a metrics object is built or assigned: the
// object ends fully valid or fully invalid, and nothing leaks.
#include "support/constructor_forms.h"
#include "support/failing_allocator.h"
#include "support/metric_fields.h"

#include <qel/messaging.h>
#include <qel/vxmetricsw.h>

#include <gtest/gtest.h>

#include <new>
#include <optional>
#include <string>

namespace qel {
namespace {

using testing::CAllocationFailure;
using testing::CMetricFields;
using testing::LiveAllocations;
using testing::ReadFields;

// Allocations the constructor makes for its own texts, before the record.
std::size_t TextAllocations()
{
    // Measured by building the same two strings, since whether a text goes to the heap depends on
    // the inline room of the string class.
    const std::size_t before = testing::AllocationCount();
    const std::u16string invalid(u"Invalid Object");
    const std::u16string unhandled(u"Caught unhandled exception");
    return testing::AllocationCount() - before;
}

// An object whose record could not be made.
CVXMetricsw MakeInvalidObject()
{
    // The first allocation after the texts is made to fail, and the `false` policy turns that
    // failure into an invalid object instead of an exception. The guard outlives the construction
    // of the return value, so it is still armed while the constructor runs.
    CAllocationFailure failure(TextAllocations() + 1);
    return CVXMetricsw(false);
}

// Probes by writing: an invalid object ignores the setter, so the system reads back empty. The
// policy is switched to absorbing for the probe and then restored. A valid object is left with the
// system "probe", which the caller has to set back.
bool IsInvalid(CVXMetricsw& m)
{
    const bool policy = m.IsUsingExceptions();
    m.SetUseExceptions(false);
    m.SetSystem(u"probe");
    const bool invalid = m.GetSystem().empty();
    m.SetUseExceptions(policy);
    return invalid;
}

enum class Outcome { threw, valid, invalid };

// Builds the object with the k-th allocation failing, for k = 1, 2, ... until
// construction no longer reaches the k-th allocation.
void CheckEveryAllocationFailure(const char* name, bool useExceptions,
                                 const std::function<void(bool, const std::function<void(CVXMetricsw&)>&)>& construct,
                                 const CMetricFields& expected)
{
    const std::size_t textAllocations = TextAllocations();
    std::size_t invalidObjects = 0;
    // A form that makes five allocations runs six rounds: k = 1 to 5 each fail one, and k = 6 is
    // not reached, which ends the loop.
    for (std::size_t k = 1;; ++k) {
        SCOPED_TRACE(std::string(name) + (useExceptions ? ", rethrowing" : ", absorbing") + ", allocation " +
                     std::to_string(k));
        // Taken after the trace text is built, so that text belongs to the baseline and does not
        // show up as a leak.
        const std::size_t live = LiveAllocations();
        bool injected = false;
        Outcome outcome = Outcome::threw;
        {
            // Empty at first, so that `inspect` can refer to it while the std::function is still
            // built with allocations working.
            std::optional<CAllocationFailure> failure;
            const std::function<void(CVXMetricsw&)> inspect = [&](CVXMetricsw& m) {
                // Stopped before anything else, because the probes and expectations below allocate
                // too and must not meet the failure. The return value tells whether the k-th
                // allocation was reached.
                injected = failure->Stop();
                if (IsInvalid(m)) {
                    outcome = Outcome::invalid;
                    EXPECT_TRUE(ReadFields(m) == CMetricFields{});
                    const SendMetricsResultw result = m.SendMetricsValue();
                    EXPECT_FALSE(result.succeeded);
                    EXPECT_EQ(result.errorMessage, u"Invalid Object");
                } else {
                    outcome = Outcome::valid;
                    m.SetSystem(expected.system);
                    EXPECT_TRUE(ReadFields(m) == expected);
                }
            };
            failure.emplace(k);
            try {
                construct(useExceptions, inspect);
            } catch (const std::bad_alloc&) {
                injected = failure->Stop();
                outcome = Outcome::threw;
            }
        }
        // Compared once the object, the guard and the function wrapper are gone, so whatever is
        // still live was left behind by the construction.
        EXPECT_EQ(LiveAllocations(), live) << "leak";
        if (!injected) {
            EXPECT_NE(outcome, Outcome::threw);
            break;
        }
        if (outcome == Outcome::threw) {
            // The texts are set up outside the reach of the absorbing policy. With two text
            // allocations, k = 1 and 2 may throw under either policy, while k = 3 may throw only
            // when rethrowing.
            EXPECT_TRUE(useExceptions || k <= textAllocations) << "bad_alloc escaped the absorbing policy";
        } else {
            EXPECT_FALSE(useExceptions) << "a failure was absorbed under the rethrowing policy";
            EXPECT_GT(k, textAllocations);
            // Only invalid outcomes are counted; an absorbed failure that still leaves a fully
            // valid object is accepted too.
            invalidObjects += outcome == Outcome::invalid;
        }
    }
    if (!useExceptions) {
        EXPECT_GT(invalidObjects, 0u) << "no allocation failure left an invalid object";
    }
}

TEST(AllocationFailure, EveryConstructorFormIsAllOrNothing)
{
    for (const auto& form : testing::ConstructorForms()) {
        for (bool useExceptions : {false, true}) {
            CheckEveryAllocationFailure(form.name, useExceptions, form.construct, form.expected);
        }
    }
}

TEST(AllocationFailure, CopyConstructionIsAllOrNothing)
{
    const CVXMetricsw source(CVXMetricsw::DOMAIN_TECH, u"a system of some length", u"inst", u"ctx", u"grp",
                             u"host", u"wkr", 3.0, u"dt", false);
    CMetricFields expected = ReadFields(source);
    for (bool useExceptions : {false, true}) {
        // The copy constructor takes no policy argument, so the policy travels in the source, and
        // the construct function below ignores its bool.
        CVXMetricsw policySource(source);
        policySource.SetUseExceptions(useExceptions);
        CheckEveryAllocationFailure(
            "copy", useExceptions,
            [&](bool, const std::function<void(CVXMetricsw&)>& use) {
                CVXMetricsw copy(policySource);
                use(copy);
            },
            expected);
    }
}

TEST(AllocationFailure, FailedAssignmentLeavesTheTargetAsItWas)
{
    // Texts of 20 and 40 units do not fit a string's inline storage, so copying them needs the
    // heap. Source and target differ in each text, in domain and in count, so a half-done
    // assignment would show.
    const CVXMetricsw source(CVXMetricsw::DOMAIN_TECH, std::u16string(40, u's'), std::u16string(40, u'i'),
                             std::u16string(40, u'c'), std::u16string(40, u'g'), std::u16string(40, u'h'),
                             std::u16string(20, u'w'), 3.0, std::u16string(40, u'd'), false);
    const CMetricFields sourceFields = ReadFields(source);
    for (std::size_t k = 1;; ++k) {
        SCOPED_TRACE("allocation " + std::to_string(k));
        const std::size_t live = LiveAllocations();
        bool injected = false;
        {
            CVXMetricsw target(CVXMetricsw::DOMAIN_NT, std::u16string(40, u'S'), std::u16string(40, u'I'),
                               std::u16string(40, u'C'), std::u16string(40, u'G'), std::u16string(40, u'H'),
                               std::u16string(20, u'W'), 8.0, std::u16string(40, u'D'), false);
            const CMetricFields targetFields = ReadFields(target);
            {
                // Armed after the target is built, so the assignment alone is exposed. Both
                // objects have the absorbing policy and there is no handler here: an escaping
                // bad_alloc would fail the test.
                CAllocationFailure failure(k);
                target = source;
                injected = failure.Stop();
            }
            const CMetricFields after = ReadFields(target);
            EXPECT_TRUE(after == (injected ? targetFields : sourceFields));
        }
        EXPECT_EQ(LiveAllocations(), live) << "leak";
        if (!injected) {
            break;
        }
    }
}

TEST(InvalidObject, AnswersEveryCallWithItsDefaultsUnderBothPolicies)
{
    for (bool useExceptions : {false, true}) {
        SCOPED_TRACE(useExceptions ? "rethrowing" : "absorbing");
        CVXMetricsw m = MakeInvalidObject();
        // An invalid object still stores the policy, yet even when rethrowing the setters below
        // must return quietly, as nothing here catches.
        m.SetUseExceptions(useExceptions);
        EXPECT_EQ(m.IsUsingExceptions(), useExceptions);

        m.SetDomain(CVXMetricsw::DOMAIN_SAP);
        m.SetSystem(u"s");
        m.SetInstance(u"i");
        m.SetContext(u"c");
        m.SetGroupContact(u"g");
        m.SetHostName(u"h");
        m.SetWorker(u"w");
        m.SetCountValue(5.0);
        m.SetDateTime(u"d");
        m.SetDateTime(CVXDateTimew(2006, 1, 1, 0, 0, 0, 0));
        m.SetTimeUnit(CVXMetricsw::TIME_UNIT_HOURS);
        m.AddDataPair(u"k", u"v");
        m.RemoveDataPair(u"k");
        m.RemoveAllDataPairs();
        m.Mark();
        EXPECT_TRUE(ReadFields(m) == CMetricFields{});
        EXPECT_EQ(m.GetTimeUnit(), CVXMetricsw::TIME_UNIT_SECONDS);
        EXPECT_EQ(m.GetElapsedTime(), 0.0);

        for (const SendMetricsResultw& result : {m.SendMetricsValue(), m.SendMetricsTime()}) {
            EXPECT_FALSE(result.succeeded);
            EXPECT_EQ(result.errorMessage, u"Invalid Object");
        }
    }
}

// The domain conversions do not depend on the record. An unknown name gives DOMAIN_NONE when
// absorbing and throws CVXExceptionw when rethrowing.
TEST(InvalidObject, DomainConversionsStillWork)
{
    CVXMetricsw m = MakeInvalidObject();
    EXPECT_EQ(m.GetDomainName(CVXMetricsw::DOMAIN_BACKEND), u"BACKEND");
    EXPECT_EQ(m.GetDomainFromName(u"PELANGKOR"), CVXMetricsw::DOMAIN_PELANGKOR);
    EXPECT_EQ(m.GetDomainFromName(u"nope"), CVXMetricsw::DOMAIN_NONE);
    m.SetUseExceptions(true);
    EXPECT_THROW(m.GetDomainFromName(u"nope"), CVXExceptionw);
}

TEST(InvalidObject, CopyIsInvalidOrThrowsByPolicy)
{
    CVXMetricsw invalid = MakeInvalidObject();
    CVXMetricsw copy(invalid);
    EXPECT_TRUE(IsInvalid(copy));

    invalid.SetUseExceptions(true);
    // No allocation is made to fail here: copying an invalid object reports bad_alloc by itself
    // under the rethrowing policy. The braces matter, as `CVXMetricsw(invalid);` would declare a
    // new variable named `invalid`.
    EXPECT_THROW(CVXMetricsw{invalid}, std::bad_alloc);
}

TEST(InvalidObject, AssignmentCopiesOnlyThePolicy)
{
    CVXMetricsw invalid = MakeInvalidObject();
    CVXMetricsw valid(CVXMetricsw::DOMAIN_ZOF, u"s", u"i", u"c", u"g", 1.0, true);
    const CMetricFields fields = ReadFields(valid);

    valid = invalid;
    EXPECT_FALSE(valid.IsUsingExceptions());
    EXPECT_TRUE(ReadFields(valid) == fields);

    valid.SetUseExceptions(true);
    invalid = valid;
    EXPECT_TRUE(invalid.IsUsingExceptions());
    EXPECT_TRUE(IsInvalid(invalid));
}

} // namespace
} // namespace qel

namespace qel {
namespace {

// What escapes the one-shot send's temporary object is answered by the
// one-shot send's own handlers.
TEST(StaticSendAllocationFailure, FailureEscapingTheTemporaryIsReported)
{
    // This transport lets the last line of the test check that neither case sent a message.
    messaging::UseTransport("memory:");
    struct Case {
        std::size_t failingAllocations;
        const char16_t* text;
    };
    // The temporary cannot set up its texts; then, in the second case, the
    // failure's own text cannot be converted either.
    for (const Case& c : {Case{1, u"std::bad_alloc"}, Case{2, u"Caught unhandled exception."}}) {
        // Declared outside the failure's scope, so that the result can be checked after the guard
        // is gone and allocations work again.
        std::optional<SendMetricsResultw> result;
        {
            CAllocationFailure failure(1, c.failingAllocations);
            result.emplace(CVXMetricsw::SendMetrics(CVXMetricsw::DOMAIN_NT, u"s", u"i", u"c", u"g", 1.0, false));
            EXPECT_TRUE(failure.Stop());
        }
        EXPECT_FALSE(result->succeeded);
        EXPECT_EQ(result->errorMessage, c.text);
    }
    EXPECT_TRUE(messaging::TakeSentMessages().empty());
}

} // namespace
} // namespace qel
