#include "metricdocument.h"

#include "datetimetext.h"
#include "domaincatalogue.h"
#include "vxmetricswimpl.h"

#include <algorithm>
#include <charconv>

namespace qel {

namespace {

const std::u16string envelopeOpening =
    std::u16string(u"<opv:Operations xmlns:opv=\"") + std::u16string(metricDocumentNamespace) +
    u"\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xsi:schemaLocation=\"" +
    std::u16string(metricDocumentNamespace) +
    u" OPVMultipleTransactionGroups.xsd\"><opv:Transactions><opv:Transaction><opv:Statement><METRIC_COLLECTION>";

constexpr std::u16string_view envelopeClosing =
    u"</METRIC_COLLECTION></opv:Statement></opv:Transaction></opv:Transactions></opv:Operations>";

// Room the document needs before any escaping: every text, every tag pair
// and the envelope.
std::size_t UnescapedSize(const CRecordFields& fields)
{
    constexpr std::size_t fixedTagsAndCount = 256;
    std::size_t size = envelopeOpening.size() + envelopeClosing.size() + fixedTagsAndCount + fields.system.size() +
                       fields.instance.size() + fields.context.size() + fields.dateTime.size() +
                       fields.groupContact.size() + fields.hostName.size() + fields.worker.size();
    for (const auto& [key, value] : fields.dataPairs) {
        size += 2 * key.size() + 5 + value.size();
    }
    return size;
}

// Element text: markup characters become references, and so does a carriage
// return, which a parser would otherwise read back as a line feed.
void AppendEscaped(std::u16string& document, std::u16string_view text)
{
    std::size_t runStart = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::u16string_view reference;
        switch (text[i]) {
        case u'&':
            reference = u"&amp;";
            break;
        case u'<':
            reference = u"&lt;";
            break;
        case u'>':
            reference = u"&gt;";
            break;
        case u'\r':
            reference = u"&#13;";
            break;
        default:
            continue;
        }
        document.append(text.substr(runStart, i - runStart));
        document.append(reference);
        runStart = i + 1;
    }
    document.append(text.substr(runStart));
}

void AppendElement(std::u16string& document, std::u16string_view name, std::u16string_view text)
{
    document += u'<';
    document.append(name);
    document += u'>';
    AppendEscaped(document, text);
    document.append(u"</");
    document.append(name);
    document += u'>';
}

} // namespace

std::u16string CountText(double count)
{
    // Large enough for any double in fixed notation.
    char buffer[400];
    const std::to_chars_result result =
        std::to_chars(buffer, buffer + sizeof buffer, count, std::chars_format::fixed, 3);
    return std::u16string(buffer, result.ptr);
}

std::u16string RenderMetricDocument(const CVXMetricswImpl& record, double count)
{
    const CRecordFields& fields = record.GetFields();
    std::u16string document;
    // One allocation for the whole document in the common case.
    document.reserve(std::max<std::size_t>(1024, UnescapedSize(fields)));
    document.append(envelopeOpening);

    AppendElement(document, u"DOMAIN", CDomainCatalogue::GetDomainNameView(fields.domain));
    AppendElement(document, u"SYSTEM", fields.system);
    AppendElement(document, u"INSTANCE", fields.instance);
    AppendElement(document, u"METRIC_CONTEXT", fields.context);
    if (fields.dateTime.empty()) {
        AppendElement(document, u"METRIC_DATETIME", LocalClockDateTimeText());
    } else {
        AppendElement(document, u"METRIC_DATETIME", fields.dateTime);
    }
    AppendElement(document, u"GROUP_CONTACT", fields.groupContact);
    AppendElement(document, u"COUNT_VALUE", CountText(count));
    if (!fields.hostName.empty()) {
        AppendElement(document, u"HOSTNAME", fields.hostName);
    }
    if (!fields.worker.empty()) {
        AppendElement(document, u"WORKER", fields.worker);
    }
    for (const auto& [key, value] : fields.dataPairs) {
        AppendElement(document, key, value);
    }
    document.append(envelopeClosing);
    return document;
}

} // namespace qel
