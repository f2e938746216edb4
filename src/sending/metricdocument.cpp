#include "metricdocument.h"

#include "metricmarkup.h"

#include "datetimetext.h"
#include "domaincatalogue.h"
#include "vxmetricswimpl.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <iterator>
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

bool NeedsEscape(char16_t c) { return c <= u'>' && !escapes.reference[c].empty(); }

// The most units a text can take once escaped.
constexpr std::size_t maxEscapedUnits = escapes.LongestReference();
std::size_t EscapedBound(std::u16string_view text) { return text.size() * maxEscapedUnits; }

class CWriter {
public:
    explicit CWriter(char16_t* out) : out(out) {}

    void Copy(std::u16string_view text)
    {
        std::memcpy(out, text.data(), text.size() * sizeof(char16_t));
        out += text.size();
    }

    void Escaped(std::u16string_view text)
    {
        std::size_t runStart = 0;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (NeedsEscape(text[i])) {
                Copy(text.substr(runStart, i - runStart));
                Copy(escapes.reference[text[i]]);
                runStart = i + 1;
            }
        }
        Copy(text.substr(runStart));
    }

    void Widened(const char* text, std::size_t length)
    {
        for (std::size_t i = 0; i < length; ++i) {
            *out++ = static_cast<char16_t>(static_cast<unsigned char>(text[i]));
        }
    }

    char16_t* End() const { return out; }

private:
    char16_t* out;
};

// Large enough for any double in fixed notation.
struct CCountChars {
    char text[400];
    std::size_t length;
};

CCountChars FormatCount(double count)
{
    CCountChars chars{};
    const std::to_chars_result result =
        std::to_chars(chars.text, chars.text + sizeof chars.text, count, std::chars_format::fixed, 3);
    chars.length = static_cast<std::size_t>(result.ptr - chars.text);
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

std::u16string RenderMetricDocument(const CVXMetricswImpl& record, double count)
{
    const CRecordFields& fields = record.GetFields();
    const std::u16string_view domain = CDomainCatalogue::GetDomainNameView(fields.domain);
    const std::u16string_view dateTime =
        fields.dateTime.empty() ? LocalClockDateTimeView() : std::u16string_view(fields.dateTime);
    const CCountChars countChars = FormatCount(count);

    std::size_t bound = documentOpening.size() + domain.size() + afterDomain.size() +
                         EscapedBound(fields.system) + afterSystem.size() + EscapedBound(fields.instance) +
                         afterInstance.size() + EscapedBound(fields.context) + afterContext.size() +
                         EscapedBound(dateTime) + afterDateTime.size() + EscapedBound(fields.groupContact) +
                         afterGroupContact.size() + countChars.length + afterCount.size() + documentClosing.size();
    if (!fields.hostName.empty()) {
        bound += hostNameOpen.size() + EscapedBound(fields.hostName) + hostNameClose.size();
    }
    if (!fields.worker.empty()) {
        bound += workerOpen.size() + EscapedBound(fields.worker) + workerClose.size();
    }
    for (const auto& [key, value] : fields.dataPairs) {
        bound += 2 * key.size() + 5 + EscapedBound(value); // <key>value</key>
    }

    // Written into a scratch buffer of this thread, then copied whole into a
    // text with room for at least 1024 units: one allocation, and no filling
    // of the text before it is written.
    thread_local std::vector<char16_t> scratch;
    if (scratch.size() < bound) {
        scratch.resize(bound);
    }
    CWriter writer(scratch.data());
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
    for (const auto& [key, value] : fields.dataPairs) {
        writer.Copy(u"<");
        writer.Copy(key);
        writer.Copy(u">");
        writer.Escaped(value);
        writer.Copy(u"</");
        writer.Copy(key);
        writer.Copy(u">");
    }
    writer.Copy(documentClosing);

    const auto length = static_cast<std::size_t>(writer.End() - scratch.data());
    std::u16string document;
    document.reserve(std::max<std::size_t>(1024, length));
    document.assign(scratch.data(), length);
    // An unusually large document does not keep its buffer alive.
    constexpr std::size_t keptScratchUnits = 1 << 16;
    if (scratch.size() > keptScratchUnits) {
        std::vector<char16_t>().swap(scratch);
    }
    return document;
}

} // namespace qel
