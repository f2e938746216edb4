#include "metricdocument.h"

#include "metricmarkup.h"
#include "textescaping.h"

#include "datetimetext.h"
#include "domaincatalogue.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace qel {

const std::u16string markup::envelopeStartTag =
    std::u16string(u"<opv:Operations xmlns:opv=\"") + std::u16string(metricDocumentNamespace) +
    u"\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xsi:schemaLocation=\"" +
    std::u16string(metricDocumentNamespace) + u" OPVMultipleTransactionGroups.xsd\">";
const std::u16string markup::documentOpening =
    envelopeStartTag + u"<opv:Transactions><opv:Transaction><opv:Statement><METRIC_COLLECTION><DOMAIN>";

using namespace markup;

namespace {

// Copies `count` units of a text whose length is known only at run time. Keys
// are short, and a short copy is two overlapping moves instead of a call.
// (Fixed markup is copied with memcpy, which the compiler writes out inline
// for its known lengths.)
inline void CopyUnits(char16_t* out, const char16_t* in, std::size_t count)
{
    if (count <= 8) {
        if (count >= 4) {
            std::uint64_t head;
            std::uint64_t tail;
            std::memcpy(&head, in, sizeof head);
            std::memcpy(&tail, in + count - 4, sizeof tail);
            std::memcpy(out, &head, sizeof head);
            std::memcpy(out + count - 4, &tail, sizeof tail);
        } else if (count >= 2) {
            std::uint32_t head;
            std::uint32_t tail;
            std::memcpy(&head, in, sizeof head);
            std::memcpy(&tail, in + count - 2, sizeof tail);
            std::memcpy(out, &head, sizeof head);
            std::memcpy(out + count - 2, &tail, sizeof tail);
        } else if (count == 1) {
            *out = *in;
        }
        return;
    }
    if (count <= 16) {
        char16_t head[8];
        char16_t tail[8];
        std::memcpy(head, in, sizeof head);
        std::memcpy(tail, in + count - 8, sizeof tail);
        std::memcpy(out, head, sizeof head);
        std::memcpy(out + count - 8, tail, sizeof tail);
        return;
    }
    std::memcpy(out, in, count * sizeof(char16_t));
}

// Writes into a buffer that grows as the document needs: before each piece,
// Ensure() makes room for the most that piece can take.
class CWriter {
public:
    explicit CWriter(std::vector<char16_t>& buffer) : buffer(buffer), out(buffer.data()) {}

    void Ensure(std::size_t units)
    {
        const auto written = static_cast<std::size_t>(out - buffer.data());
        if (buffer.size() - written < units) {
            buffer.resize(std::max(2 * buffer.size(), written + units));
            out = buffer.data() + written;
        }
    }

    void Copy(std::u16string_view text)
    {
        std::memcpy(out, text.data(), text.size() * sizeof(char16_t));
        out += text.size();
    }

    void CopyShort(const std::u16string& text)
    {
        CopyUnits(out, text.data(), text.size());
        out += text.size();
    }

    void Escaped(std::u16string_view text) { out = WriteEscaped(out, text); }

    void Widened(const char* text, std::size_t length)
    {
        for (std::size_t i = 0; i < length; ++i) {
            *out++ = static_cast<char16_t>(static_cast<unsigned char>(text[i]));
        }
    }

    std::u16string_view Written() const
    {
        return std::u16string_view(buffer.data(), static_cast<std::size_t>(out - buffer.data()));
    }

private:
    std::vector<char16_t>& buffer;
    char16_t* out;
};

// Large enough for any double in fixed notation.
struct CCountChars {
    char text[400];
    std::size_t length;
};

// Thousandths of `fraction` (0 <= fraction < 1), the exact value rounded to
// nearest, ties to even, as an integer from 0 to 1000. Integer arithmetic on
// the double's bits: exact, and without the x87 unit, whose conversions stall
// the pipeline.
std::uint32_t RoundedThousandths(double fraction)
{
    std::uint64_t bits;
    std::memcpy(&bits, &fraction, sizeof bits);
    const int exponent = static_cast<int>((bits >> 52) & 0x7ff) - 1023;
    // Below 2^-11 the thousandths are under 1000/2048, which rounds to 0
    // (zero and subnormals included).
    if (exponent < -11) {
        return 0;
    }
    // fraction = mantissa * 2^-shift, 53 <= shift <= 63; the mantissa has 53
    // bits, so mantissa * 1000 stays below 2^63.
    const std::uint64_t mantissa = (bits & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52);
    const int shift = 52 - exponent;
    const std::uint64_t scaled = mantissa * 1000;
    auto thousandths = static_cast<std::uint32_t>(scaled >> shift);
    const std::uint64_t rest = scaled & ((std::uint64_t{1} << shift) - 1);
    const std::uint64_t half = std::uint64_t{1} << (shift - 1);
    if (rest > half || (rest == half && (thousandths & 1u) != 0)) {
        ++thousandths;
    }
    return thousandths;
}

// Counts below 2^53 in magnitude, written with three decimals the way
// std::to_chars writes them (the exact value rounded to nearest, ties to
// even), without its general machinery; false for a count that does not
// qualify. The whole part of such a count, and what is left after it, are
// exact doubles.
bool FormatSmallCount(double count, CCountChars& chars)
{
    constexpr double limit = 9007199254740992.0; // 2^53
    const double magnitude = std::fabs(count);
    if (!(magnitude < limit)) {
        return false;
    }
    const double whole = std::trunc(magnitude);
    std::uint32_t fraction = RoundedThousandths(magnitude - whole);
    auto integer = static_cast<std::uint64_t>(whole);
    if (fraction == 1000) {
        fraction = 0;
        ++integer;
    }
    char digits[20];
    std::size_t digitCount = 0;
    do {
        digits[digitCount++] = static_cast<char>('0' + integer % 10);
        integer /= 10;
    } while (integer != 0);
    char* out = chars.text;
    if (std::signbit(count)) {
        *out++ = '-';
    }
    while (digitCount != 0) {
        *out++ = digits[--digitCount];
    }
    *out++ = '.';
    *out++ = static_cast<char>('0' + fraction / 100);
    *out++ = static_cast<char>('0' + fraction / 10 % 10);
    *out++ = static_cast<char>('0' + fraction % 10);
    chars.length = static_cast<std::size_t>(out - chars.text);
    return true;
}

CCountChars FormatCount(double count)
{
    CCountChars chars;
    if (!FormatSmallCount(count, chars)) {
        const std::to_chars_result result =
            std::to_chars(chars.text, chars.text + sizeof chars.text, count, std::chars_format::fixed, 3);
        chars.length = static_cast<std::size_t>(result.ptr - chars.text);
    }
    return chars;
}

} // namespace

std::string MetricDocumentDefect(std::u16string_view contents)
{
    if (contents.empty()) {
        return "it is empty";
    }
    if (contents.substr(0, envelopeStartTag.size()) != envelopeStartTag) {
        return "it is not a metric document: it does not open with the envelope's start tag";
    }
    if (contents.size() < envelopeStartTag.size() + envelopeEndTag.size() ||
        contents.substr(contents.size() - envelopeEndTag.size()) != envelopeEndTag) {
        return "it is cut short: it does not end with the envelope's end tag";
    }
    return std::string();
}

std::u16string CountText(double count)
{
    const CCountChars chars = FormatCount(count);
    return std::u16string(chars.text, chars.text + chars.length);
}

std::u16string RenderMetricDocument(const CRecordFields& fields, double count)
{
    const std::u16string_view domain = CDomainCatalogue::GetDomainNameView(fields.domain);
    const std::u16string_view dateTime =
        fields.dateTime.empty() ? LocalClockDateTimeView() : std::u16string_view(fields.dateTime);
    const CCountChars countChars = FormatCount(count);

    // The fixed elements, then each data pair, each with room made for the
    // most it can take once escaped; the buffer grows to what the documents
    // of this thread need, not to their bound.
    std::size_t fixedBound = documentOpening.size() + domain.size() + afterDomain.size() +
                             EscapedBound(fields.system) + afterSystem.size() + EscapedBound(fields.instance) +
                             afterInstance.size() + EscapedBound(fields.context) + afterContext.size() +
                             EscapedBound(dateTime) + afterDateTime.size() + EscapedBound(fields.groupContact) +
                             afterGroupContact.size() + countChars.length + afterCount.size() +
                             documentClosing.size() + escapeSlackUnits;
    if (!fields.hostName.empty()) {
        fixedBound += hostNameOpen.size() + EscapedBound(fields.hostName) + hostNameClose.size();
    }
    if (!fields.worker.empty()) {
        fixedBound += workerOpen.size() + EscapedBound(fields.worker) + workerClose.size();
    }

    // A scratch buffer of this thread, copied whole into a text with room
    // for at least 1024 units: one allocation, and no filling of the text
    // before it is written.
    thread_local std::vector<char16_t> scratch;
    CWriter writer(scratch);
    writer.Ensure(fixedBound);
    writer.Copy(documentOpening);
    writer.Copy(domain);
    writer.Copy(afterDomain);
    writer.Escaped(fields.system);
    writer.Copy(afterSystem);
    writer.Escaped(fields.instance);
    writer.Copy(afterInstance);
    writer.Escaped(fields.context);
    writer.Copy(afterContext);
    writer.Escaped(dateTime);
    writer.Copy(afterDateTime);
    writer.Escaped(fields.groupContact);
    writer.Copy(afterGroupContact);
    writer.Widened(countChars.text, countChars.length);
    writer.Copy(afterCount);
    if (!fields.hostName.empty()) {
        writer.Copy(hostNameOpen);
        writer.Escaped(fields.hostName);
        writer.Copy(hostNameClose);
    }
    if (!fields.worker.empty()) {
        writer.Copy(workerOpen);
        writer.Escaped(fields.worker);
        writer.Copy(workerClose);
    }
    using namespace std::string_view_literals;
    for (const auto& [key, value] : fields.dataPairs) {
        // <key>value</key>, and the closing still to come.
        writer.Ensure(2 * key.size() + 5 + EscapedBound(value) + escapeSlackUnits + documentClosing.size());
        writer.Copy(u"<"sv);
        writer.CopyShort(key);
        writer.Copy(u">"sv);
        writer.Escaped(value);
        writer.Copy(u"</"sv);
        writer.CopyShort(key);
        writer.Copy(u">"sv);
    }
    writer.Copy(documentClosing);

    const std::u16string_view written = writer.Written();
    std::u16string document;
    document.reserve(std::max<std::size_t>(1024, written.size()));
    document.append(written.data(), written.size());
    // An unusually large document does not keep its buffer alive.
    constexpr std::size_t keptScratchUnits = 1 << 16;
    if (scratch.size() > keptScratchUnits) {
        std::vector<char16_t>().swap(scratch);
    }
    return document;
}

} // namespace qel
