// What a record must hold before it can be rendered: the XML rules that keep
// every handed-over document parseable back to exactly the texts that were set.
#include "metricdocument.h"
#include "support/xml_reader.h"
#include "vxmetricswimpl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qel {
namespace {

// Passes AssertValid as it stands, so a test that spoils one thing knows what the refusal is
// about. It renders to seven elements; HOSTNAME and WORKER are not among them until they are set.
CVXMetricswImpl ValidRecord()
{
    return CVXMetricswImpl(CVXMetricsw::DOMAIN_DATABASE, u"orders", u"db1", u"rows", u"", 1.0, u"dba", u"", u"");
}

// An empty result means that AssertValid threw nothing. Each refusal is also held to the same
// source and to code 0 here, so the tests need compare only the message; an exception of another
// type goes through and fails the test.
std::u16string ValidationMessage(const CVXMetricswImpl& record)
{
    try {
        record.AssertValid();
    } catch (const CVXExceptionw& e) {
        EXPECT_EQ(e.GetSource(), u"CVXMetricswImpl::AssertValid");
        EXPECT_EQ(e.GetCode(), 0u);
        return e.GetMessage();
    }
    return u"";
}

TEST(Validation, PairKeysMustBeXmlElementNames)
{
    // The colon is refused although a plain XML name may hold one. The digit, hyphen, full stop,
    // U+00B7 and U+0300 are wrong only as the first character; the accepted list below has most of
    // them further on in a key.
    const char16_t* rejected[] = {u"",   u" ",  u"a b", u"a:b", u"<",    u"1a", u"-a", u".a",
                                  u"a>", u"a&", u"a/",  u"\u00B7a", u"a\"", u"\u0300a"};
    for (const char16_t* key : rejected) {
        // A new record for each key: a wrong pair stays in its record and would otherwise be there
        // to answer for the next key.
        CVXMetricswImpl record = ValidRecord();
        record.AddDataPair(key, u"v");
        EXPECT_EQ(ValidationMessage(record),
                  u"Data pair key \"" + std::u16string(key) + u"\" is not a valid XML element name")
            << testing::Utf8(key);
    }

    // U+10400 takes two UTF-16 units, so the name check has to join surrogate pairs before it
    // judges a character.
    const char16_t* accepted[] = {u"_x",  u"a-b.c", u"Zeta", u"ATTR_2", u"x1", u"Gr\u00F6\u00DFe",
                                  u"\u4E2D\u6587", u"a\u00B7b", u"\U00010400x"};
    CVXMetricswImpl record = ValidRecord();
    for (const char16_t* key : accepted) {
        record.AddDataPair(key, u"v");
    }
    EXPECT_EQ(ValidationMessage(record), u"");
    const testing::CXmlElements elements = testing::ReadBothWays(RenderMetricDocument(record.GetFields(), 1.0));
    // Seven elements of the record and nine pairs make sixteen: no key is dropped or merged on the
    // way to the document.
    ASSERT_EQ(elements.size(), 7u + std::size(accepted));
}

TEST(Validation, AWrongKeyCountsUntilItsPairGoes)
{
    const std::u16string wrong = u"Data pair key \"a b\" is not a valid XML element name";
    const std::u16string repeated = u"Data pair key \"SYSTEM\" is already an element of the metric";
    CVXMetricswImpl record = ValidRecord();
    record.AddDataPair(u"a b", u"1");
    record.AddDataPair(u"a b", u"2"); // the same pair again, not a second one
    record.AddDataPair(u"ok", u"v");
    EXPECT_EQ(ValidationMessage(record), wrong);
    // Both copies are taken while the wrong pair is present. They must keep refusing after the
    // original is mended, so what is known about wrong keys has to travel with the pairs and not
    // be shared.
    const CVXMetricswImpl copy(record);
    CVXMetricswImpl assigned = ValidRecord();
    assigned = record;
    // One removal must be enough although the key was added twice; a count raised by both calls
    // would still refuse the record here.
    record.RemoveDataPair(u"a b");
    EXPECT_EQ(ValidationMessage(record), u"");
    EXPECT_EQ(ValidationMessage(copy), wrong);
    EXPECT_EQ(ValidationMessage(assigned), wrong);
    record.AddDataPair(u"SYSTEM", u"v");
    EXPECT_EQ(ValidationMessage(record), repeated);
    // Removing a good pair must not clear the fault of the one that stays.
    record.RemoveDataPair(u"ok");
    EXPECT_EQ(ValidationMessage(record), repeated);
    record.RemoveAllDataPairs();
    EXPECT_EQ(ValidationMessage(record), u"");
    // Assignment must also replace the refused state that `assigned` had, and the next wrong key
    // must be noticed as on a new record.
    assigned = record;
    EXPECT_EQ(ValidationMessage(assigned), u"");
    assigned.AddDataPair(u"1a", u"v");
    EXPECT_EQ(ValidationMessage(assigned), u"Data pair key \"1a\" is not a valid XML element name");
}

TEST(Validation, PairKeysMustNotRepeatAnElementOfTheMetric)
{
    // The names come from a rendered document that writes every optional
    // element, so a field added to the document is covered here too.
    CVXMetricswImpl full = ValidRecord();
    full.SetHostName(u"h");
    full.SetWorker(u"w");
    // The root is put in by hand, as its name is taken too. With the seven elements of a valid
    // record, HOSTNAME and WORKER the list comes to ten.
    std::vector<std::u16string> written = {u"METRIC_COLLECTION"};
    for (const auto& element : testing::ReadBothWays(RenderMetricDocument(full.GetFields(), 1.0))) {
        written.emplace_back(element.first.begin(), element.first.end());
    }
    ASSERT_EQ(written.size(), 10u);
    for (const std::u16string& key : written) {
        CVXMetricswImpl record = ValidRecord();
        record.AddDataPair(key, u"v");
        EXPECT_EQ(ValidationMessage(record), u"Data pair key \"" + key + u"\" is already an element of the metric")
            << testing::Utf8(key);
    }

    // Element names differ in case; only the exact names are taken.
    const char16_t* accepted[] = {u"Domain", u"count_value", u"domain", u"Worker", u"METRIC_COLLECTIONS",
                                  u"HOSTNAME_", u"XSYSTEM", u"DOMAIN1", u"opv"};
    CVXMetricswImpl record = ValidRecord();
    for (const char16_t* key : accepted) {
        record.AddDataPair(key, u"v");
    }
    EXPECT_EQ(ValidationMessage(record), u"");
    EXPECT_EQ(testing::ReadBothWays(RenderMetricDocument(record.GetFields(), 1.0)).size(), 7u + std::size(accepted));
}

TEST(Validation, KeyIsReportedAsStoredAfterItsCut)
{
    CVXMetricswImpl record = ValidRecord();
    // Of the 61 characters 50 are kept: the 9 and 49 of the 60 k's. The 9 in front makes the key
    // wrong whatever the cut leaves.
    record.AddDataPair(u"9" + std::u16string(60, u'k'), u"v");
    EXPECT_EQ(ValidationMessage(record),
              u"Data pair key \"9" + std::u16string(49, u'k') + u"\" is not a valid XML element name");
}

TEST(Validation, RequiredFieldsAreCheckedBeforeXmlRules)
{
    // Three faults at once: an empty group contact, a key with a space and a value with U+0001.
    // Only the missing contact may be told.
    CVXMetricswImpl record = ValidRecord();
    record.SetGroupContact(u"");
    record.AddDataPair(u"bad key", u"\x01");
    EXPECT_EQ(ValidationMessage(record), u"You must specify a group contact");
}

TEST(Validation, TextsMustHoldOnlyXmlCharacters)
{
    using Setter = void (CVXMetricswImpl::*)(const std::u16string&);
    // The Setter type also picks the overload of SetDateTime that takes a text.
    const std::pair<Setter, const char16_t*> fields[] = {
        {&CVXMetricswImpl::SetSystem, u"SYSTEM"},
        {&CVXMetricswImpl::SetInstance, u"INSTANCE"},
        {&CVXMetricswImpl::SetContext, u"METRIC_CONTEXT"},
        {&CVXMetricswImpl::SetDateTime, u"METRIC_DATETIME"},
        {&CVXMetricswImpl::SetGroupContact, u"GROUP_CONTACT"},
        {&CVXMetricswImpl::SetHostName, u"HOSTNAME"},
        {&CVXMetricswImpl::SetWorker, u"WORKER"},
    };
    // The first text is built by count because a literal holding only U+0000 would convert to an
    // empty string. The control characters lie around tab, line feed and carriage return, which
    // are allowed; the last row holds surrogates that are alone or in the wrong order.
    const std::u16string badTexts[] = {
        std::u16string(1, u'\0'), u"a\x01", u"\x08", u"\x0B", u"\x0C", u"\x0E", u"x\x1F", u"\uFFFE", u"\uFFFF",
        u"lone \xD800 high", u"lone \xDC00 low", u"end \xD83D", u"\xDE00\xD83D swapped",
    };
    for (const std::u16string& bad : badTexts) {
        for (const auto& [set, element] : fields) {
            CVXMetricswImpl record = ValidRecord();
            (record.*set)(u"ok " + bad);
            EXPECT_EQ(ValidationMessage(record), std::u16string(element) + u" contains a character that XML cannot carry")
                << testing::Utf8(element);
        }
        CVXMetricswImpl record = ValidRecord();
        // For a pair the message names the key, since that is the name of its element.
        record.AddDataPair(u"ATTR_1", bad);
        EXPECT_EQ(ValidationMessage(record), u"ATTR_1 contains a character that XML cannot carry");
    }
}

TEST(Validation, TabLineFeedAndCarriageReturnAreCarried)
{
    CVXMetricswImpl record = ValidRecord();
    // An XML parser turns a literal carriage return into a line feed, so this text comes back
    // unchanged only if the document writes the return as a character reference.
    record.SetContext(u"a\tb\nc\rd");
    record.AddDataPair(u"K", u"\r\n");
    EXPECT_EQ(ValidationMessage(record), u"");
    const testing::CXmlElements elements = testing::ReadBothWays(RenderMetricDocument(record.GetFields(), 1.0));
    ASSERT_EQ(elements.size(), 8u);
    // Index 3 is the context; index 7 is the pair, which follows the seven elements of the record.
    EXPECT_EQ(elements[3].second, "a\tb\nc\rd");
    EXPECT_EQ(elements[7].second, "\r\n");
}

} // namespace
} // namespace qel
