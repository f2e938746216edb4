#include "waitingmetrics.h"

#include "jsontext.h"
#include "printabletext.h"
#include "textconversion.h"
#include "texttable.h"

#include <set>
#include <stdexcept>

namespace qel::tools {

namespace {

// The widest a cell of the table gets; --json gives the whole texts.
constexpr std::size_t maxCellWidth = 40;

std::string Utf8(const std::u16string& text) { return platform::Utf16ToUtf8(text); }

std::string Cell(const std::u16string& text) { return Clipped(PrintableText(Utf8(text)), maxCellWidth); }

std::string PairsCell(const MetricDocumentFields& fields)
{
    std::string cell;
    for (const auto& [key, value] : fields.dataPairs) {
        cell += (cell.empty() ? "" : " ") + PrintableText(Utf8(key)) + "=" + Cell(value);
    }
    return cell;
}

std::string Member(const char* name, const std::u16string& text)
{
    return std::string(",\"") + name + "\":" + JsonString(Utf8(text));
}

} // namespace

std::size_t VisitWaitingMetrics(messaging::CFileSpool& spool, std::size_t limit,
                                const std::function<void(const CWaitingMetric&)>& visit)
{
    const std::vector<messaging::CSpoolEntry> waiting = spool.ListWaiting();
    std::size_t shown = 0;
    std::size_t next = 0;
    for (; next < waiting.size() && shown < limit; ++next) {
        CWaitingMetric metric;
        metric.entry = waiting[next];
        try {
            const std::optional<messaging::SentMessage> message = spool.ReadWaiting(metric.entry);
            if (!message) {
                continue; // claimed or removed since it was listed
            }
            metric.replyAddress = message->replyAddress;
            metric.fields = ReadMetricDocument(message->contents);
        } catch (const std::exception& problem) {
            metric.problem = problem.what();
        }
        visit(metric);
        ++shown;
    }
    return waiting.size() - next;
}

std::string MetricJsonLine(const CWaitingMetric& metric)
{
    std::string json =
        "{\"destination\":" + JsonString(metric.entry.destinationFolder) + ",\"file\":" + JsonString(metric.entry.name);
    if (!metric.fields) {
        return json + ",\"error\":" + JsonString(metric.problem) + "}";
    }
    const MetricDocumentFields& fields = *metric.fields;
    json += Member("domain", fields.domain) + Member("system", fields.system) + Member("instance", fields.instance) +
            Member("context", fields.context) + Member("dateTime", fields.dateTime) +
            Member("groupContact", fields.groupContact) + Member("count", fields.countValue) +
            Member("hostName", fields.hostName) + Member("worker", fields.worker);
    if (!metric.replyAddress.empty()) {
        json += Member("replyAddress", metric.replyAddress);
    }
    json += ",\"dataPairs\":{";
    for (std::size_t i = 0; i < fields.dataPairs.size(); ++i) {
        json += (i > 0 ? "," : "") + JsonString(Utf8(fields.dataPairs[i].first)) + ":" +
                JsonString(Utf8(fields.dataPairs[i].second));
    }
    return json + "}}";
}

void CMetricTable::Add(const CWaitingMetric& metric) { metrics.push_back(metric); }

void CMetricTable::Write(std::ostream& out) const
{
    std::set<std::string> destinations;
    for (const CWaitingMetric& metric : metrics) {
        destinations.insert(metric.entry.destinationFolder);
    }
    // The destination only when there is more than one.
    const bool byDestination = destinations.size() > 1;
    std::vector<std::string> header = {"DOMAIN", "SYSTEM", "INSTANCE", "CONTEXT", "DATE-TIME", "COUNT", "DATA PAIRS"};
    std::vector<bool> rightAligned = {false, false, false, false, false, true, false};
    if (byDestination) {
        header.insert(header.begin(), "DESTINATION");
        rightAligned.insert(rightAligned.begin(), false);
    }
    CTextTable table(header, rightAligned);
    for (const CWaitingMetric& metric : metrics) {
        if (!metric.fields) {
            table.AddLine("! " + PrintableText(metric.entry.destinationFolder + "/new/" + metric.entry.name) +
                          ": cannot be read: " + PrintableText(metric.problem));
            continue;
        }
        const MetricDocumentFields& fields = *metric.fields;
        std::vector<std::string> row = {Cell(fields.domain),  Cell(fields.system),   Cell(fields.instance),
                                        Cell(fields.context), Cell(fields.dateTime), Cell(fields.countValue),
                                        PairsCell(fields)};
        if (byDestination) {
            row.insert(row.begin(), Clipped(PrintableText(metric.entry.destinationFolder), maxCellWidth));
        }
        table.AddRow(std::move(row));
    }
    table.Write(out);
}

} // namespace qel::tools
