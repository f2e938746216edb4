#include <qel/metricreader.h>

#include "metricmarkup.h"

#include "datapairs.h"
#include "domaincatalogue.h"
#include "textconversion.h"
#include "utf16.h"
#include "xmlrules.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qel {

using namespace markup;

namespace {

// The references a text may hold: those the renderer writes, and the two
// other predefined ones of XML, which it has no need for (it writes quotes as
// they are).
struct CReference {
    std::u16string_view text;
    char16_t character;
};

struct CReferences {
    CReference all[std::size(escapes.reference) + 2] = {};
    std::size_t count = 0;
    constexpr CReferences()
    {
        for (std::size_t c = 0; c < std::size(escapes.reference); ++c) {
            if (!escapes.reference[c].empty()) {
                all[count++] = CReference{escapes.reference[c], static_cast<char16_t>(c)};
            }
        }
        all[count++] = CReference{u"&quot;", u'"'};
        all[count++] = CReference{u"&apos;", u'\''};
    }
};
constexpr CReferences references;

// How much of the document an error quotes.
constexpr std::size_t excerptUnits = 24;

// `text` for an error message: UTF-8, control characters shown as \xHH.
std::string Shown(std::u16string_view text)
{
    std::string shown;
    std::size_t runStart = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] < 0x20 || text[i] == 0x7F) {
            shown += platform::Utf16ToUtf8(std::u16string(text.substr(runStart, i - runStart)));
            if (i < text.size()) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned>(text[i]));
                shown += escaped;
            }
            runStart = i + 1;
        }
    }
    return shown;
}

std::string Quoted(std::u16string_view text) { return "\"" + Shown(text) + "\""; }

// "-"? digits "." three digits, with no leading zero: what CountText writes.
bool IsCountText(std::u16string_view text)
{
    const auto digit = [](char16_t c) { return c >= u'0' && c <= u'9'; };
    std::size_t i = !text.empty() && text[0] == u'-' ? 1 : 0;
    const std::size_t integerStart = i;
    while (i < text.size() && digit(text[i])) {
        ++i;
    }
    const std::size_t integerDigits = i - integerStart;
    if (integerDigits == 0 || (integerDigits > 1 && text[integerStart] == u'0')) {
        return false;
    }
    return text.size() == i + 4 && text[i] == u'.' && digit(text[i + 1]) && digit(text[i + 2]) && digit(text[i + 3]);
}

bool IsCatalogueName(std::u16string_view name)
{
    return CDomainCatalogue::FindDomain(name) != CVXMetricsw::DOMAIN_NONE;
}

// The fixed elements, in document order, each followed by its fixed markup.
// None is ever empty.
struct CFixedElement {
    const char* name;
    std::u16string MetricDocumentFields::*field;
    std::u16string_view after;
};

const CFixedElement fixedElements[] = {
    {"DOMAIN", &MetricDocumentFields::domain, afterDomain},
    {"SYSTEM", &MetricDocumentFields::system, afterSystem},
    {"INSTANCE", &MetricDocumentFields::instance, afterInstance},
    {"METRIC_CONTEXT", &MetricDocumentFields::context, afterContext},
    {"METRIC_DATETIME", &MetricDocumentFields::dateTime, afterDateTime},
    {"GROUP_CONTACT", &MetricDocumentFields::groupContact, afterGroupContact},
    {"COUNT_VALUE", &MetricDocumentFields::countValue, afterCount},
};

// Whether `piece` comes at `offset` of `text`: one comparison of the whole
// span (memcmp), not one of each unit.
bool Follows(std::u16string_view text, std::size_t offset, std::u16string_view piece)
{
    return offset <= text.size() && text.size() - offset >= piece.size() &&
           (piece.empty() || std::memcmp(text.data() + offset, piece.data(), piece.size() * sizeof(char16_t)) == 0);
}

// A unit that a text holds as it is: anything but markup, a line break, a
// character XML cannot carry and a surrogate (which needs a look at its
// partner).
constexpr bool IsPlainUnit(char16_t c)
{
    if (c < 0x40) {
        return (c >= 0x20 || c == u'\t') && c != u'<' && c != u'&' && c != u'>';
    }
    return !(c >= 0xD800 && c <= 0xDFFF) && c != 0xFFFE && c != 0xFFFF;
}

// Moves `at` past the units from `at` on that a text holds as they are (and
// valid surrogate pairs): to the first that needs a look, or `size`. Where
// SSE2 is at hand, blocks of eight are judged at once.
std::size_t PastPlainUnits(const char16_t* units, std::size_t at, std::size_t size)
{
    while (true) {
#if defined(__SSE2__)
        // Compared as signed numbers, each unit with its top bit flipped, so
        // that "below 0x20" holds for 0x0000 to 0x001F only.
        const __m128i flip = _mm_set1_epi16(static_cast<short>(0x8000));
        const __m128i belowSpace = _mm_set1_epi16(static_cast<short>(0x20 ^ 0x8000));
        for (; at + 8 <= size; at += 8) {
            const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(units + at));
            const __m128i control = _mm_andnot_si128(_mm_cmpeq_epi16(block, _mm_set1_epi16(u'\t')),
                                                     _mm_cmplt_epi16(_mm_xor_si128(block, flip), belowSpace));
            const __m128i markup = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi16(block, _mm_set1_epi16(u'<')),
                                                             _mm_cmpeq_epi16(block, _mm_set1_epi16(u'&'))),
                                                _mm_cmpeq_epi16(block, _mm_set1_epi16(u'>')));
            const __m128i surrogate = _mm_cmpeq_epi16(_mm_and_si128(block, _mm_set1_epi16(static_cast<short>(0xF800))),
                                                      _mm_set1_epi16(static_cast<short>(0xD800)));
            const __m128i nonCharacter = _mm_cmpeq_epi16(_mm_or_si128(block, _mm_set1_epi16(1)),
                                                         _mm_set1_epi16(static_cast<short>(0xFFFF)));
            const __m128i look = _mm_or_si128(_mm_or_si128(control, markup), _mm_or_si128(surrogate, nonCharacter));
            if (_mm_movemask_epi8(look) != 0) {
                break;
            }
        }
#endif
        if (at >= size) {
            return at;
        }
        const char16_t c = units[at];
        if (IsPlainUnit(c)) {
            ++at;
        } else if (platform::IsHighSurrogate(c) && at + 1 < size && platform::IsLowSurrogate(units[at + 1])) {
            at += 2;
        } else {
            return at;
        }
    }
}

// Where an element's text is, for an error; written out only when one is
// reported. The name is a fixed element's, or else a data pair's key.
struct CTextPlace {
    const char* name = nullptr;
    std::u16string_view key;
};

// The pieces a refusal's text is written from, each appended as it is.
void AppendPiece(std::string& out, std::string_view piece) { out += piece; }

void AppendPiece(std::string& out, std::size_t number)
{
    char digits[24];
    const auto written = std::to_chars(digits, digits + sizeof digits, number);
    out.append(digits, written.ptr);
}

void AppendPiece(std::string& out, const CTextPlace& place)
{
    out += "in the text of ";
    if (place.name != nullptr) {
        out += place.name;
    } else {
        out += Shown(place.key);
    }
}

// Reads one document front to back; every check names the offset it failed
// at, in UTF-16 units. The places named in errors are only made for an error.
// A refusal is returned, not thrown: each step that refuses returns false,
// with the reason written into `problem`, and every step before it passes the
// false on. Where many documents are refused (a check that cuts each one
// short), an exception for each cost more than the reading; the reason is
// written piece by piece into the caller's string, which keeps its room from
// one refusal to the next.
class CDocumentReader {
public:
    CDocumentReader(std::u16string_view contents, std::string& problem) : contents(contents), problem(problem) {}

    // Reads the whole document into `fields`, whose texts are written over in
    // their own room: false if it is refused, with `fields` partly written.
    [[nodiscard]] bool Read(MetricDocumentFields& fields)
    {
        if (contents.empty()) {
            return Refuse("it is empty");
        }
        // Absent optional elements read as empty texts.
        fields.hostName.clear();
        fields.worker.clear();
        if (!Expect(envelopeStartTag, "the envelope's start tag") ||
            !Expect(std::u16string_view(documentOpening).substr(envelopeStartTag.size()), "the envelope")) {
            return false;
        }
        for (const CFixedElement& element : fixedElements) {
            const std::size_t start = at;
            std::u16string& text = fields.*element.field;
            if (!Text(CTextPlace{element.name, {}}, text)) {
                return false;
            }
            if (text.empty()) {
                return Fail(start, std::string(element.name) + " is empty (no metric is sent without one)");
            }
            if (element.field == &MetricDocumentFields::domain && !IsCatalogueName(text)) {
                return Fail(start, "the domain " + Quoted(text) + " is not a domain of the catalogue");
            }
            if (element.field == &MetricDocumentFields::countValue && !IsCountText(text)) {
                return Fail(start,
                            "the count " + Quoted(text) + " is not written as this library writes counts (\"12.500\")");
            }
            if (!Expect(element.after, "the markup after ", element.name)) {
                return false;
            }
        }
        if (!Optional(hostNameOpen, hostNameClose, "HOSTNAME", fields.hostName) ||
            !Optional(workerOpen, workerClose, "WORKER", fields.worker) || !ReadDataPairs(fields.dataPairs) ||
            !Expect(documentClosing, "the closing tags of the document")) {
            return false;
        }
        if (at != contents.size()) {
            return Fail(at, Quoted(contents.substr(at, excerptUnits)) + " follows the end of the document");
        }
        return true;
    }

private:
    // Each of these writes why the document is refused, "metric document: "
    // and what is wrong, and returns false.
    template <typename... Pieces>
    bool Refuse(const Pieces&... pieces)
    {
        problem.assign("metric document: ");
        (AppendPiece(problem, pieces), ...);
        return false;
    }

    template <typename... Pieces>
    bool Fail(std::size_t offset, const Pieces&... what)
    {
        return Refuse("at offset ", offset, ", ", what...);
    }

    template <typename... Pieces>
    bool CutShort(std::size_t offset, const Pieces&... where)
    {
        return Refuse("cut short at offset ", offset, ", ", where...);
    }

    bool Next(std::u16string_view piece) const { return Follows(contents, at, piece); }

    // Moves past `piece`, which must come next; `place` names where it
    // belongs, for an error.
    template <typename... Place>
    [[nodiscard]] bool Expect(std::u16string_view piece, const Place&... place)
    {
        if (Next(piece)) {
            at += piece.size();
            return true;
        }
        return Mismatch(piece, place...);
    }

    // Refuses the document where it stops matching `piece`.
    template <typename... Place>
    bool Mismatch(std::u16string_view piece, const Place&... place)
    {
        std::size_t same = 0;
        while (same < piece.size() && at + same < contents.size() && contents[at + same] == piece[same]) {
            ++same;
        }
        const std::size_t offset = at + same;
        if (offset == contents.size()) {
            return CutShort(offset, "in ", place...);
        }
        return Fail(offset, Quoted(contents.substr(offset, excerptUnits)), " where ",
                    Quoted(piece.substr(same, excerptUnits)), " belongs, in ", place...);
    }

    // The text of the element at `place` up to the next '<', its references
    // decoded, into `text`. Runs of units held as they are (valid surrogate
    // pairs among them) are taken whole.
    [[nodiscard]] bool Text(const CTextPlace& place, std::u16string& text)
    {
        const char16_t* const units = contents.data();
        const std::size_t size = contents.size();
        text.clear();
        while (true) {
            const std::size_t runStart = at;
            at = PastPlainUnits(units, at, size);
            text.append(units + runStart, at - runStart);
            if (at >= size) {
                return CutShort(at, place);
            }
            const char16_t c = units[at];
            if (c == u'<') {
                return true;
            }
            if (c == u'&') {
                char16_t character = 0;
                if (!Reference(place, character)) {
                    return false;
                }
                text += character;
                continue;
            }
            if (c == u'>') {
                return Fail(at, place, ", a '>' that is not written &gt;");
            }
            if (c == u'\n' || c == u'\r') {
                return Fail(at, place,
                            c == u'\n' ? ", a line feed that is not written &#10;"
                                       : ", a carriage return that is not written &#13;");
            }
            if (platform::IsHighSurrogate(c)) {
                if (at + 1 >= size) {
                    return CutShort(at + 1, place, ", inside a surrogate pair");
                }
                return Fail(at, place, ", a surrogate without its partner");
            }
            if (platform::IsLowSurrogate(c)) {
                return Fail(at, place, ", a surrogate without its partner");
            }
            // A control character, U+FFFE or U+FFFF.
            char code[8];
            std::snprintf(code, sizeof code, "%04X", static_cast<unsigned>(c));
            return Fail(at, place, ", the character U+", code, ", which XML cannot carry");
        }
    }

    // The character the reference at `at` stands for, into `character`;
    // moves past it.
    [[nodiscard]] bool Reference(const CTextPlace& place, char16_t& character)
    {
        const std::u16string_view rest = contents.substr(at);
        for (std::size_t i = 0; i < references.count; ++i) {
            const CReference& reference = references.all[i];
            // The unit after '&' rules out all but one or two at a glance.
            if (rest.size() >= 2 && rest[1] != reference.text[1]) {
                continue;
            }
            if (Follows(rest, 0, reference.text)) {
                at += reference.text.size();
                character = reference.character;
                return true;
            }
            if (rest.size() < reference.text.size() && reference.text.substr(0, rest.size()) == rest) {
                return CutShort(contents.size(), place, ", inside a reference");
            }
        }
        const std::size_t end = rest.find_first_of(u";<", 1);
        const std::size_t length = end != std::u16string_view::npos && rest[end] == u';' ? end + 1 : 1;
        return Fail(at, place, ", ", Quoted(rest.substr(0, std::min(length, excerptUnits))),
                    " is not one of the references &amp; &lt; &gt; &quot; &apos; &#10; &#13;");
    }

    // HOSTNAME or WORKER, when the document has it.
    [[nodiscard]] bool Optional(std::u16string_view open, std::u16string_view close, const char* name,
                                std::u16string& text)
    {
        if (!Next(open)) {
            return true;
        }
        at += open.size();
        const std::size_t start = at;
        if (!Text(CTextPlace{name, {}}, text)) {
            return false;
        }
        if (text.empty()) {
            return Fail(start, std::string(name) + " is empty (this library leaves an empty one out)");
        }
        return Expect(close, "the end tag of ", name);
    }

    // The data pairs, each into the next of `pairs` (its texts written over
    // in their own room); the pairs past the last one read are dropped.
    [[nodiscard]] bool ReadDataPairs(std::vector<std::pair<std::u16string, std::u16string>>& pairs)
    {
        std::size_t count = 0;
        // This library writes the keys in ascending order, so a key above the
        // one before is new; only out of that order are the keys kept in a set.
        bool ascending = true;
        std::set<std::u16string> keys;
        while (true) {
            if (at >= contents.size()) {
                return CutShort(at, "where a data pair or the end of the document belongs");
            }
            if (Next(u"</")) {
                pairs.erase(pairs.begin() + static_cast<std::ptrdiff_t>(count), pairs.end());
                return true;
            }
            if (contents[at] != u'<') {
                return Fail(at, "the text ", Quoted(contents.substr(at, excerptUnits)),
                            " between elements, where a data pair or the end of the document belongs");
            }
            const std::size_t start = at;
            const std::size_t end = contents.find(u'>', at + 1);
            const std::size_t stop = contents.find(u'<', at + 1);
            if (end == std::u16string_view::npos && stop == std::u16string_view::npos) {
                return CutShort(contents.size(), "in the start tag of a data pair");
            }
            if (end == std::u16string_view::npos || stop < end) {
                return Fail(start, Quoted(contents.substr(start, std::min(stop - start, excerptUnits))),
                            " is not a whole start tag");
            }
            auto& [key, value] = count < pairs.size() ? pairs[count] : pairs.emplace_back();
            key.assign(contents.substr(at + 1, end - at - 1));
            if (!IsXmlNcName(key)) {
                return Fail(start, Quoted(contents.substr(start, std::min(end + 1 - start, excerptUnits))),
                            " is not the start tag of a data pair (an element name without a colon, no "
                            "attributes)");
            }
            if (IsMetricElementName(key)) {
                return Fail(start, "the element ", Shown(key), " is out of its place");
            }
            if (ascending && count > 0 && !(pairs[count - 1].first < key)) {
                ascending = false;
                for (std::size_t i = 0; i < count; ++i) {
                    keys.insert(pairs[i].first);
                }
            }
            if (!ascending && !keys.insert(key).second) {
                return Fail(start, "a second data pair named ", Shown(key));
            }
            at = end + 1;
            if (!Text(CTextPlace{nullptr, key}, value)) {
                return false;
            }
            // The end tag "</KEY>", looked at in its three parts.
            if (Next(u"</") && Follows(contents, at + 2, key) && Follows(contents, at + 2 + key.size(), u">")) {
                at += key.size() + 3;
            } else {
                return Mismatch(u"</" + key + u">", "the end tag of ", Shown(key));
            }
            ++count;
        }
    }

    std::u16string_view contents;
    std::size_t at = 0;
    std::string& problem;
};

} // namespace

MetricDocumentFields ReadMetricDocument(const std::u16string& contents)
{
    MetricDocumentFields fields;
    std::string problem;
    if (!CDocumentReader(contents, problem).Read(fields)) {
        throw std::invalid_argument(problem);
    }
    return fields;
}

bool TryReadMetricDocument(const std::u16string& contents, MetricDocumentFields& fields, std::string& problem)
{
    // Read into a record of this thread's, kept from one reading to the next:
    // `fields` stays as it was on a refusal, and reading or refusing document
    // after document writes over the room of the texts read before instead of
    // allocating anew. On success the two change places, so the caller's old
    // texts become the room for the next reading.
    thread_local MetricDocumentFields reading;
    if (!CDocumentReader(contents, problem).Read(reading)) {
        return false;
    }
    std::swap(fields, reading);
    return true;
}

} // namespace qel
