/*
 * Checks that CVXExceptionw and CVXDateTimew give back what they were constructed with, and that
 * what() gives the exception's UTF-16 message as UTF-8. The exception is also checked after
 * copying, after assignment and while several threads call what() together.
 */
#include <qel/vxdatetimew.h>
#include <qel/vxexceptionw.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace qel {
namespace {

TEST(VXExceptionw, KeepsSourceCodeAndMessage)
{
    const CVXExceptionw e(u"CVXMetricswImpl::AssertValid", 42, u"You must specify a system");
    EXPECT_EQ(e.GetSource(), u"CVXMetricswImpl::AssertValid");
    EXPECT_EQ(e.GetCode(), 42u);
    EXPECT_EQ(e.GetMessage(), u"You must specify a system");
    EXPECT_STREQ(e.what(), "You must specify a system");

    const CVXExceptionw copy(e);
    EXPECT_EQ(copy.GetSource(), e.GetSource());
    EXPECT_EQ(copy.GetCode(), e.GetCode());
    EXPECT_EQ(copy.GetMessage(), e.GetMessage());
    EXPECT_STREQ(copy.what(), e.what());
}

TEST(VXExceptionw, WhatIsTheMessageInUtf8)
{
    // Covers characters of two, three and four UTF-8 bytes; U+20AC, for example, becomes E2 82 AC.
    // The expected literal is split before "e" because that letter is a hex digit and would
    // otherwise extend the \x9F escape.
    EXPECT_STREQ(CVXExceptionw(u"s", 0, u"Gr\u00F6\u00DFe \u20AC \U0001F600").what(),
                 "Gr\xC3\xB6\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x98\x80");
    // A lone surrogate cannot be written in UTF-8; it becomes U+FFFD.
    EXPECT_STREQ(CVXExceptionw(u"s", 0, u"a\xD800" "b").what(), "a\xEF\xBF\xBD" "b");
}

// The UTF-8 text is made when first asked for: it must come out whole and the
// same for every thread that asks at once, for a copy, and after assignment
// over an exception whose text was already made.
TEST(VXExceptionw, WhatIsExactFromManyThreadsCopiesAndAssignment)
{
    std::u16string message;
    std::string expected;
    // Each round adds 6 UTF-16 units and 2 + 3 + 4 + 1 + 3 = 13 bytes of UTF-8, so the whole text
    // is 4200 units and 9100 bytes.
    for (int i = 0; i < 700; ++i) {
        message += u"\u00E9\u4E2D\U0001F600a\xDC00";
        expected += "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80" "a\xEF\xBF\xBD";
    }
    const CVXExceptionw e(u"s", 0, message.c_str());
    // Copied before what() is called on either object; an earlier call would make the text ahead
    // of the threads and leave them nothing to race for.
    const CVXExceptionw copy(e);
    std::vector<const char*> seen(16, nullptr);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < seen.size(); ++t) {
        // Takes t by value because the loop goes on changing it. Each thread writes only its own
        // element of seen, so no lock is needed.
        threads.emplace_back([&, t] { seen[t] = (t % 2 == 0 ? e : copy).what(); });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (std::size_t t = 0; t < seen.size(); ++t) {
        // Compares pointers, not characters: every call on one object must return the same buffer.
        EXPECT_EQ(seen[t], (t % 2 == 0 ? e : copy).what()) << "thread " << t << " saw another text";
        EXPECT_EQ(std::string(seen[t]), expected) << "thread " << t;
    }

    CVXExceptionw assigned(u"t", 1, u"before");
    // This call makes the text before the assignment, so a stale "before" would show up in the
    // checks that follow.
    EXPECT_STREQ(assigned.what(), "before");
    assigned = e;
    EXPECT_EQ(std::string(assigned.what()), expected);
    EXPECT_EQ(assigned.GetSource(), u"s");
    EXPECT_EQ(assigned.GetCode(), 0u);
    assigned = CVXExceptionw(u"u", 2, u"after");
    EXPECT_STREQ(assigned.what(), "after");
}

TEST(VXExceptionw, NullTextsAreEmpty)
{
    const CVXExceptionw e(nullptr, 1, nullptr);
    EXPECT_EQ(e.GetSource(), u"");
    EXPECT_EQ(e.GetMessage(), u"");
    EXPECT_STREQ(e.what(), "");
}

TEST(VXDateTimew, GettersReturnTheConstructorValues)
{
    // Neighbouring arguments differ, so a constructor or getter that swapped two adjacent fields
    // would fail here.
    const CVXDateTimew value(2006, 3, 9, 7, 4, 3, 25);
    EXPECT_EQ(value.GetYear(), 2006);
    EXPECT_EQ(value.GetMonth(), 3);
    EXPECT_EQ(value.GetDay(), 9);
    EXPECT_EQ(value.GetHour(), 7);
    EXPECT_EQ(value.GetMinutes(), 4);
    EXPECT_EQ(value.GetSeconds(), 3);
    EXPECT_EQ(value.GetHundredths(), 25);
}

} // namespace
} // namespace qel
