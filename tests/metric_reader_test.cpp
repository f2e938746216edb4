// Reading a metric document back: every document the renderer writes reads
// back to exactly its fields, and anything else is refused with what is wrong
// and where.
#include "domaincatalogue.h"
#include "metricdocument.h"
#include "support/document_elements.h"
#include "vxmetricswimpl.h"

#include <qel/metricreader.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace qel {
namespace {

using testing::Utf8;

// The fields a rendered `record` must read back as, the count written as
// `count`.
MetricDocumentFields FieldsOf(const CVXMetricswImpl& record, double count)
{
    const CRecordFields& fields = record.GetFields();
    MetricDocumentFields expected;
    expected.domain = CDomainCatalogue::GetDomainName(fields.domain);
    expected.system = fields.system;
    expected.instance = fields.instance;
    expected.context = fields.context;
    // The record has to carry a date-time: for an empty one the renderer writes the clock's time,
    // which would not equal this field.
    expected.dateTime = fields.dateTime;
    expected.groupContact = fields.groupContact;
    expected.countValue = CountText(count);
    expected.hostName = fields.hostName;
    expected.worker = fields.worker;
    // Copied in the record's own order, which the document has to follow, so a difference in order
    // counts as a difference.
    expected.dataPairs.assign(fields.dataPairs.begin(), fields.dataPairs.end());
    return expected;
}

void ExpectSameFields(const MetricDocumentFields& read, const MetricDocumentFields& expected)
{
    EXPECT_EQ(testing::ElementsOf(read), testing::ElementsOf(expected));
    // Compared as UTF-16 too: a lone surrogate would pass the UTF-8 check.
    EXPECT_EQ(read.system, expected.system);
    EXPECT_EQ(read.context, expected.context);
    EXPECT_EQ(read.hostName, expected.hostName);
    EXPECT_EQ(read.worker, expected.worker);
    EXPECT_EQ(read.dataPairs, expected.dataPairs);
}

// The text goes into both system and context, so one case tries two fields. A search for it in a
// rendered document finds the system first, which the offsets computed in later tests rely on.
CVXMetricswImpl Record(const std::u16string& text, const std::u16string& hostName, const std::u16string& worker)
{
    return CVXMetricswImpl(CVXMetricsw::DOMAIN_DATABASE, text, u"db1", text, u"01/02/2006 03:04:05:060", 0.0, u"dba",
                           hostName, worker);
}

TEST(MetricReader, ReadsBackEveryDocumentTheRendererWrites)
{
    struct Case {
        const char* name;
        CVXMetricswImpl record;
        double count;
        std::vector<std::pair<std::u16string, std::u16string>> pairs;
    };
    // Part of this text looks like references: its "&amp;" has to be escaped again on writing and
    // come back as these five characters, not as a single ampersand.
    const std::u16string awkward = u"a<b&c>d \"q\" 'a' &amp; &#10; ]]> \t tab";
    // The keys include letters beyond ASCII, one of them a surrogate pair, so element names as
    // well as texts have to carry both halves through. The count 1e13 tries a number that other
    // formats would write with an exponent.
    const Case cases[] = {
        {"every field", Record(u"orders", u"db1.example", u"w7"), 12.5,
         {{u"TABLE", u"order_lines"}, {u"ATTR_2", u"x"}}},
        {"no host name, no worker", Record(u"orders", u"", u""), -3.25, {}},
        {"host name only", Record(u"orders", u"h", u""), 0.0, {{u"K", u"v"}}},
        {"worker only", Record(u"orders", u"", u"w"), 1e13, {}},
        {"markup and references as text", Record(awkward, awkward, awkward), 1.0, {{u"PAIR", awkward}}},
        {"line breaks", Record(u"a\nb\r\nc\rd", u"\n", u"\r"), 1.0, {{u"PAIR", u"\r\n\r\n"}}},
        {"surrogate pairs and other scripts",
         Record(u"\U0001F600 Gr\u00F6\u00DFe \u4E2D\u6587 \U00010400", u"\U0001F600", u"\u20AC"), 2.0,
         {{u"\U00010400x", u"\U0001F600\U0001F600"}, {u"Gr\u00F6\u00DFe", u"\u007F\u0085"}}},
        {"empty pair value", Record(u"orders", u"", u""), 1.0, {{u"EMPTY", u""}}},
        {"long texts", Record(std::u16string(300, u'&'), u"", u""), 1.0, {{u"BIG", std::u16string(255, u'<')}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CVXMetricswImpl record = c.record;
        for (const auto& [key, value] : c.pairs) {
            record.AddDataPair(key, value);
        }
        record.AssertValid();
        const std::u16string document = RenderMetricDocument(record.GetFields(), c.count);
        try {
            ExpectSameFields(ReadMetricDocument(document), FieldsOf(record, c.count));
        } catch (const std::invalid_argument& refused) {
            // A refusal is recorded together with its document and the loop goes on; uncaught, it
            // would end the test at the first refused case.
            ADD_FAILURE() << refused.what() << "\n" << Utf8(document);
        }
    }
}

TEST(MetricReader, ReadsManyPairsInDocumentOrder)
{
    CVXMetricswImpl record = Record(u"orders", u"", u"");
    for (int i = 0; i < 300; ++i) {
        const std::string key = "K" + std::to_string(i);
        record.AddDataPair(std::u16string(key.begin(), key.end()), u"v");
    }
    const MetricDocumentFields read = ReadMetricDocument(RenderMetricDocument(record.GetFields(), 1.0));
    ASSERT_EQ(read.dataPairs.size(), 300u);
    // Keys sort as text, so the pairs come as K0, K1, K10, K100 and so on, not in the order they
    // were added; comparing the lists checks order as well as content.
    EXPECT_EQ(read.dataPairs, FieldsOf(record, 1.0).dataPairs);
}

TEST(MetricReader, TakesTheQuoteReferencesOfXml)
{
    std::u16string document = RenderMetricDocument(Record(u"orders", u"", u"").GetFields(), 1.0);
    const std::u16string plain = u"<SYSTEM>orders</SYSTEM>";
    // The references are put in after rendering, because the renderer would escape their
    // ampersands. Spelling out the tags makes the search hit SYSTEM and not the context, which
    // holds the same word.
    document.replace(document.find(plain), plain.size(), u"<SYSTEM>&quot;o&apos;&lt;&gt;&amp;&#10;&#13;</SYSTEM>");
    EXPECT_EQ(ReadMetricDocument(document).system, u"\"o'<>&\n\r");
}

// The message ReadMetricDocument refuses `document` with, or "(read)". The
// form without the exception must say the same, and leave the fields it was
// given as they were when it refuses.
std::string Refusal(const std::u16string& document)
{
    // Stays as it is unless the reader throws, so it tells a successful reading from a refusal.
    std::string thrown = "(read)";
    try {
        ReadMetricDocument(document);
    } catch (const std::invalid_argument& refused) {
        thrown = refused.what();
    }
    MetricDocumentFields given;
    // A marked field shows whether a refused reading cleared or partly filled the fields it was
    // given; with default fields, clearing them would go unnoticed.
    given.system = u"given";
    MetricDocumentFields fields = given;
    std::string problem;
    // The two forms are checked against each other in both directions: success here requires that
    // the other did not throw, and failure requires the same message. These are EXPECTs, so the
    // helper still returns the message to its caller.
    if (TryReadMetricDocument(document, fields, problem)) {
        EXPECT_EQ(thrown, "(read)");
        EXPECT_EQ(fields, ReadMetricDocument(document));
    } else {
        EXPECT_EQ(problem, thrown);
        EXPECT_EQ(fields, given);
    }
    return thrown;
}

// One caller's fields read into document after document, refusals between:
// each reading leaves exactly what that document holds, nothing of the one
// before (an optional element, a pair, a longer text).
TEST(MetricReader, ReadsDocumentAfterDocumentIntoTheSameFields)
{
    // The full record has a host name, a worker and long texts where the bare one has nothing or a
    // single letter, so anything left over from it would show when the bare document is read next.
    CVXMetricswImpl full = Record(std::u16string(200, u'x'), u"host", u"worker");
    full.AddDataPair(u"BLOB", std::u16string(100, u'v'));
    full.AddDataPair(u"TABLE", u"t");
    const std::u16string fullDocument = RenderMetricDocument(full.GetFields(), 12.5);
    CVXMetricswImpl bare = Record(u"s", u"", u"");
    bare.AddDataPair(u"K", u"");
    const std::u16string bareDocument = RenderMetricDocument(bare.GetFields(), 1.0);
    // Pairs out of the order this library writes them in, still each once.
    std::u16string unordered = fullDocument;
    const std::u16string pairs = u"<BLOB>" + std::u16string(100, u'v') + u"</BLOB><TABLE>t</TABLE>";
    // This relies on the rendered key order, BLOB before TABLE: were the pairs written otherwise,
    // find would give npos and replace would throw.
    unordered.replace(unordered.find(pairs), pairs.size(),
                      u"<TABLE>t</TABLE><BLOB>" + std::u16string(100, u'v') + u"</BLOB>");
    // The sequence matters. After the full document comes a cut one, whose refusal must leave the
    // full fields in place; the bare one read next has to drop the host name, the worker and the
    // pairs BLOB and TABLE. Later the full and the bare document follow each other directly.
    const std::u16string documents[] = {fullDocument, fullDocument.substr(0, fullDocument.size() - 20),
                                        bareDocument, unordered, bareDocument.substr(0, 5), fullDocument,
                                        bareDocument};
    MetricDocumentFields fields;
    std::string problem;
    for (const std::u16string& document : documents) {
        SCOPED_TRACE(Utf8(document));
        const MetricDocumentFields before = fields;
        std::string thrown;
        try {
            // A reading into fresh fields is the measure for the reading into the reused ones, and
            // whether it throws decides which branch is checked.
            const MetricDocumentFields read = ReadMetricDocument(document);
            ASSERT_TRUE(TryReadMetricDocument(document, fields, problem)) << problem;
            ExpectSameFields(fields, read);
        } catch (const std::invalid_argument& refused) {
            ASSERT_FALSE(TryReadMetricDocument(document, fields, problem));
            EXPECT_EQ(problem, refused.what());
            EXPECT_EQ(fields, before);
        }
    }
    EXPECT_EQ(fields.hostName, u"");
    EXPECT_EQ(fields.dataPairs.size(), 1u);
}

TEST(MetricReader, RefusesEveryPrefixOfADocumentAsCutShortWhereItEnds)
{
    // The record holds an escaped ampersand, a surrogate pair and an empty pair value, so cuts
    // fall inside a reference, between the halves of a pair and inside tags. Half a pair at the
    // end has to be reported as cut short, not as a surrogate without its partner.
    CVXMetricswImpl record = Record(u"a&b \U0001F600", u"host", u"worker");
    record.AddDataPair(u"ATTR_1", u"x<y");
    record.AddDataPair(u"TABLE", u"");
    const std::u16string document = RenderMetricDocument(record.GetFields(), 12.5);
    EXPECT_EQ(Refusal(document.substr(0, 0)), "metric document: it is empty");
    for (std::size_t length = 1; length < document.size(); ++length) {
        const std::string refusal = Refusal(document.substr(0, length));
        // The offset reported is the length of what is there, the place where the next unit is
        // missing. The comma after the number keeps offset 12 from matching 123.
        EXPECT_EQ(refusal.rfind("metric document: cut short at offset " + std::to_string(length) + ", ", 0), 0u)
            << "cut at " << length << ": " << refusal;
    }
    EXPECT_EQ(Refusal(document), "(read)");
}

TEST(MetricReader, RefusesWhatThisLibraryDoesNotWriteSayingWhatAndWhere)
{
    CVXMetricswImpl record = Record(u"orders", u"host", u"worker");
    record.AddDataPair(u"TABLE", u"order_lines");
    const std::u16string document = RenderMetricDocument(record.GetFields(), 12.5);
    // The first match is the text of SYSTEM, since the context with the same word comes later.
    // Places in the tag before it are counted back from here: its start tag has eight characters
    // and begins at system - 8.
    const std::size_t system = document.find(u"orders");
    // The end tag has 14 characters, so this is the place right after the last fixed element,
    // where the host name's start tag begins.
    const std::size_t afterCount = document.find(u"</COUNT_VALUE>") + 14;
    const std::size_t table = document.find(u"<TABLE>");
    const std::size_t count = document.find(u"12.500");

    // `document` with the first `from` replaced by `to`.
    const auto changed = [&](const std::u16string& from, const std::u16string& to) {
        std::u16string text = document;
        const std::size_t at = text.find(from);
        // A fragment that is not found fails the test and gives the document back unchanged, where
        // replace at npos would throw. Just the first match is replaced, so a change of "orders"
        // leaves the context alone.
        EXPECT_NE(at, std::u16string::npos) << Utf8(from);
        return at == std::u16string::npos ? text : text.replace(at, from.size(), to);
    };
    struct Case {
        const char* name;
        std::u16string document;
        std::size_t offset;
        std::string says;
    };
    // In fixed markup the offset is that of the first unit that differs: with SYS for SYSTEM the
    // bracket and three letters still match, so the reader stops at system - 4, while swapped
    // elements differ right after the bracket, at system - 7. For an element out of place or a
    // repeated pair it is the start of that element: the first TABLE pair takes 16 characters, so
    // the second is at table + 16, or at table + 30 with a ZONE pair of 14 between them.
    const Case cases[] = {
        // The envelope
        {"another document", u"<html>not a metric</html>", 1, "in the envelope's start tag"},
        {"an XML declaration first", u"<?xml version=\"1.0\"?>" + document, 1, "in the envelope's start tag"},
        {"a byte order mark first", u"\uFEFF" + document, 0, "in the envelope's start tag"},
        {"another namespace", changed(u"statvault.qel", u"statvault.example"), document.find(u"statvault.qel") + 10,
         "in the envelope's start tag"},
        {"a missing envelope element", changed(u"<opv:Transaction>", u""), document.find(u"<opv:Transaction>") + 5,
         "in the envelope"},
        {"another closing", changed(u"</opv:Statement>", u"</opv:Statements>"), document.find(u"</opv:Statement>") + 15,
         "in the closing tags of the document"},

        // The fixed elements
        {"an element renamed", changed(u"<SYSTEM>", u"<SYS>"), system - 4, "in the markup after DOMAIN"},
        {"elements swapped", changed(u"<SYSTEM>orders</SYSTEM><INSTANCE>db1</INSTANCE>",
                                     u"<INSTANCE>db1</INSTANCE><SYSTEM>orders</SYSTEM>"),
         system - 7, "in the markup after DOMAIN"},
        {"an element left out", changed(u"<METRIC_CONTEXT>orders</METRIC_CONTEXT>", u""),
         document.find(u"<METRIC_CONTEXT>") + 8, "in the markup after INSTANCE"},
        {"an empty system", changed(u"orders", u""), system, "SYSTEM is empty"},
        {"a domain outside the catalogue", changed(u"DATABASE", u"DATABASES"), document.find(u"DATABASE"),
         "the domain \"DATABASES\" is not a domain of the catalogue"},
        {"a count written otherwise", changed(u"12.500", u"12.5"), count, "the count \"12.5\""},
        {"a count with a leading zero", changed(u"12.500", u"012.500"), count, "the count"},
        {"a count that is no number", changed(u"12.500", u"abc"), count, "the count"},
        {"an element in a text", changed(u"orders", u"or<b>d</b>ers"), system + 3, "in the markup after SYSTEM"},
        {"a CDATA section", changed(u"orders", u"a<![CDATA[orders]]>"), system + 2, "in the markup after SYSTEM"},

        // Optional elements and data pairs
        {"an empty host name", changed(u"host", u""), afterCount + 10, "HOSTNAME is empty"},
        {"worker before host name", changed(u"<HOSTNAME>host</HOSTNAME><WORKER>worker</WORKER>",
                                            u"<WORKER>worker</WORKER><HOSTNAME>host</HOSTNAME>"),
         afterCount + 23, "the element HOSTNAME is out of its place"},
        {"an unknown element among the fixed ones", changed(u"<HOSTNAME>", u"<UNIT>s</UNIT><HOSTNAME>"),
         afterCount + 14, "the element HOSTNAME is out of its place"},
        {"a pair named like an element", changed(u"<TABLE>order_lines</TABLE>", u"<DOMAIN>x</DOMAIN>"), table,
         "the element DOMAIN is out of its place"},
        {"a pair twice", changed(u"<TABLE>order_lines</TABLE>", u"<TABLE>a</TABLE><TABLE>b</TABLE>"), table + 16,
         "a second data pair named TABLE"},
        {"a pair twice, another between", changed(u"<TABLE>order_lines</TABLE>",
                                                   u"<TABLE>a</TABLE><ZONE>b</ZONE><TABLE>c</TABLE>"),
         table + 30, "a second data pair named TABLE"},
        {"a pair with an attribute", changed(u"<TABLE>", u"<TABLE a=\"1\">"), table, "is not the start tag"},
        {"a pair with a prefix", changed(u"<TABLE>order_lines</TABLE>", u"<x:T>v</x:T>"), table,
         "is not the start tag"},
        {"a comment", changed(u"<TABLE>", u"<!-- c --><TABLE>"), table, "is not the start tag"},
        {"a pair without its end tag", changed(u"</TABLE>", u"</TABLES>"), document.find(u"</TABLE>") + 7,
         "in the end tag of TABLE"},
        {"text between elements", changed(u"<TABLE>", u" <TABLE>"), table, "between elements"},
        {"a start tag without its end", changed(u"<TABLE>", u"<TABLE<"), table, "is not a whole start tag"},

        // Texts
        {"an unknown reference", changed(u"orders", u"or&nbsp;ders"), system + 2,
         "\"&nbsp;\" is not one of the references"},
        {"a reference in capitals", changed(u"orders", u"&AMP;"), system, "\"&AMP;\" is not one of"},
        {"a numeric reference not written", changed(u"orders", u"&#9;"), system, "\"&#9;\" is not one of"},
        {"a hexadecimal reference", changed(u"orders", u"&#xA;"), system, "\"&#xA;\" is not one of"},
        {"an ampersand alone", changed(u"orders", u"a & b"), system + 2, "\"&\" is not one of"},
        {"a raw greater-than", changed(u"orders", u"a>b"), system + 1, "a '>' that is not written &gt;"},
        {"a raw line feed", changed(u"orders", u"a\nb"), system + 1, "a line feed that is not written &#10;"},
        {"a raw carriage return", changed(u"orders", u"a\rb"), system + 1, "a carriage return"},
        {"a control character", changed(u"orders", u"a\x01"), system + 1, "the character U+0001"},
        {"U+FFFF", changed(u"orders", u"\uFFFF"), system, "the character U+FFFF"},
        {"a lone high surrogate", changed(u"orders", u"a\xD83D" u"b"), system + 1, "a surrogate without its partner"},
        {"a lone low surrogate", changed(u"orders", u"\xDE00"), system, "a surrogate without its partner"},

        // After the end
        {"text after the end", document + u"x", document.size(), "\"x\" follows the end of the document"},
        {"a line feed after the end", document + u"\n", document.size(), "\"\\x0A\" follows the end"},
        {"a second document", document + document, document.size(), "follows the end of the document"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string refusal = Refusal(c.document);
        EXPECT_EQ(refusal.rfind("metric document: at offset " + std::to_string(c.offset) + ", ", 0), 0u) << refusal;
        EXPECT_NE(refusal.find(c.says), std::string::npos) << refusal;
    }
}

// A text's units are judged in blocks where the machine allows: a unit that
// needs a look is found, and named, at every place in a long text, and
// everything else is taken whole.
TEST(MetricReader, FindsEveryUnitThatNeedsALookWhereverItIsInALongText)
{
    // Forty units span several blocks of 8 or 16, so the unit under test passes through the start,
    // the middle and the end of a block as it moves.
    const std::u16string plain(40, u'x');
    const std::u16string document = RenderMetricDocument(Record(plain, u"", u"").GetFields(), 1.0);
    const std::size_t system = document.find(plain);
    struct Case {
        std::u16string unit;
        std::string says;
    };
    const Case cases[] = {
        {u">", "a '>' that is not written &gt;"},
        {u"\n", "a line feed that is not written &#10;"},
        {u"\r", "a carriage return that is not written &#13;"},
        {std::u16string(1, u'\0'), "the character U+0000, which XML cannot carry"},
        {u"\x1F", "the character U+001F, which XML cannot carry"},
        {u"\xFFFE", "the character U+FFFE, which XML cannot carry"},
        {u"\xFFFF", "the character U+FFFF, which XML cannot carry"},
        {u"\xD800", "a surrogate without its partner"},
        {u"\xDFFF", "a surrogate without its partner"},
        {u"\xDC00\xD800", "a surrogate without its partner"},
    };
    for (const Case& c : cases) {
        // The bound keeps a two-unit case inside the text: it has 39 places, a single unit 40.
        for (std::size_t at = 0; at + c.unit.size() <= plain.size(); ++at) {
            // As many units are taken out as are put in, so nothing after them moves and the
            // expected offset is simply system + at.
            const std::u16string changed = std::u16string(document).replace(system + at, c.unit.size(), c.unit);
            EXPECT_EQ(Refusal(changed), "metric document: at offset " + std::to_string(system + at) +
                                            ", in the text of SYSTEM, " + c.says)
                << Utf8(c.unit) << " at " << at;
        }
    }
    // Several of these border on refused units: U+FFFD lies just below U+FFFE, and U+D7FF and
    // U+E000 lie on either side of the surrogates. The last is the highest pair, U+10FFFF. A pair
    // also has to be taken where its halves fall into different blocks.
    const std::u16string taken[] = {u"\t", u"\x7F", u"\xFFFD", u"\xD7FF", u"\xE000", u"\xD83D\xDE00", u"\xDBFF\xDFFF"};
    for (const std::u16string& unit : taken) {
        for (std::size_t at = 0; at + unit.size() <= plain.size(); ++at) {
            const std::u16string text = std::u16string(plain).replace(at, unit.size(), unit);
            const std::u16string changed = std::u16string(document).replace(system, plain.size(), text);
            std::u16string read;
            try {
                read = ReadMetricDocument(changed).system;
            } catch (const std::invalid_argument& refused) {
                ADD_FAILURE() << refused.what();
            }
            EXPECT_EQ(read, text) << Utf8(unit) << " at " << at;
        }
    }
}

} // namespace
} // namespace qel
