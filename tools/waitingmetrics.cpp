/*
 * Turns the waiting messages of a spool into CWaitingMetric values, and those into JSON or table
 * text. VisitWaitingMetrics spends the limit on the listed files first and hands what is left of
 * it to VisitLog; what both left unvisited adds up to its result. An entry that could not be read
 * has empty fields and its reason in `problem`, and the empty fields are what MetricJsonLine and
 * CMetricTable::Write go by. Document texts are held as UTF-16 and become UTF-8 only when they are
 * written.
 */
#include "waitingmetrics.h"

#include "jsontext.h"
#include "logsegments.h"
#include "printabletext.h"
#include "textconversion.h"
#include "texttable.h"

#include "messaging/spool/segmentreader.h"

#include <unistd.h>

#include <set>
#include <stdexcept>

namespace qel::tools {

namespace {

// The widest a cell of the table gets; --json gives the whole texts.
constexpr std::size_t maxCellWidth = 40;

std::string Utf8(const std::u16string& text) { return platform::Utf16ToUtf8(text); }

// Made printable first and clipped second, so that the width limit applies to the text as it is
// shown.
std::string Cell(const std::u16string& text) { return Clipped(PrintableText(Utf8(text)), maxCellWidth); }

// Gives "a=1 b=2" for two pairs. Each value is clipped on its own, but keys and the joined text
// are not, so this cell can be wider than maxCellWidth.
std::string PairsCell(const MetricDocumentFields& fields)
{
    std::string cell;
    for (const auto& [key, value] : fields.dataPairs) {
        cell += (cell.empty() ? "" : " ") + PrintableText(Utf8(key)) + "=" + Cell(value);
    }
    return cell;
}

// Starts with a comma, so it can only follow another member of the object. `name` is written
// without escaping and must be a plain literal.
std::string Member(const char* name, const std::u16string& text)
{
    return std::string(",\"") + name + "\":" + JsonString(Utf8(text));
}

// The log's records after their checkpoints, up to `limit` of them; the
// number of those beyond it.
std::size_t VisitLog(messaging::CFileSpool& spool, std::size_t limit,
                     const std::function<void(const CWaitingMetric&)>& visit)
{
    const messaging::CFolder root = messaging::OpenSpoolRoot(spool.Folder(), false);
    if (!root.IsOpen()) {
        return 0;
    }
    std::vector<std::string> problems;
    const CLogListing listing = ListLog(root.Get(), spool.Folder());
    std::size_t shown = 0;
    std::size_t more = 0;
    for (const CLogSegment& segment : listing.segments) {
        CWaitingMetric metric;
        metric.entry = messaging::CSpoolEntry{segment.destination, std::string("log/") + segment.name};
        metric.inLog = true;
        messaging::CSegmentOpening opening;
        try {
            // A thrown error is turned into the refused state, so both ways of failing are told by
            // the same branch below.
            opening = messaging::OpenSegment(segment.log->Get(), segment.name, false, segment.shown);
        } catch (const std::runtime_error& problem) {
            opening.state = messaging::CSegmentOpening::CState::refused;
            opening.reason = problem.what();
        }
        // Counts neither as shown nor as more.
        if (opening.state == messaging::CSegmentOpening::CState::gone) {
            continue;
        }
        if (opening.state == messaging::CSegmentOpening::CState::refused) {
            // A refused segment counts as a single entry, whatever number of records it holds,
            // because none of them can be read.
            if (shown < limit) {
                metric.problem = opening.reason;
                visit(metric);
                ++shown;
            } else {
                ++more;
            }
            continue;
        }
        const std::uint64_t from = CheckpointOffset(segment, problems);
        const auto size = static_cast<std::uint64_t>(opening.info.st_size);
        messaging::CSegmentReader reader(opening.file, from, segment.shown);
        try {
            // If earlier entries used up the limit, nothing is read here and the segment is only
            // measured below.
            while (shown < limit) {
                const messaging::CSegmentItem item = reader.Next();
                // Both kinds end this segment's turn, and the walk goes on with the next segment
                // instead of asking this reader again.
                if (item.kind == messaging::CSegmentItem::CKind::end ||
                    item.kind == messaging::CSegmentItem::CKind::wait) {
                    break;
                }
                CWaitingMetric found = metric;
                found.offset = item.offset;
                if (item.kind == messaging::CSegmentItem::CKind::damage) {
                    found.problem = std::string(messaging::SegmentDamageText(item.damage)) + " (" +
                                    std::to_string(item.size) + " bytes)";
                } else {
                    found.id = item.fields.id;
                    std::u16string document;
                    // The id is already set at this point, so a record with broken text can still
                    // be identified in the output.
                    if (!platform::Utf8ToUtf16(item.fields.replyAddress, found.replyAddress) ||
                        !platform::Utf8ToUtf16(item.fields.document, document)) {
                        found.problem = "it is not valid UTF-8";
                    } else {
                        // Caught here and not by the outer handler, which would give up the rest
                        // of the segment for one bad document.
                        try {
                            found.fields = ReadMetricDocument(document);
                        } catch (const std::exception& problem) {
                            found.problem = problem.what();
                        }
                    }
                }
                visit(found);
                ++shown;
            }
            // Only when the limit stopped the loop can records be left over. With 8 records and a
            // limit of 5, the reader stands after the fifth and 3 are counted, without reading
            // their documents as metrics. The size is the one found at opening, so records
            // appended later are not counted.
            if (shown >= limit && reader.Offset() < size) {
                more += messaging::MeasureSegment(opening.file, reader.Offset(), size).records;
            }
        } catch (const std::runtime_error& problem) {
            metric.problem = problem.what();
            visit(metric);
            ++shown;
        }
        // Placed after the handler, so the descriptor is also closed when reading threw a
        // runtime_error.
        close(opening.file);
    }
    return more;
}

} // namespace

std::size_t VisitWaitingMetrics(messaging::CFileSpool& spool, std::size_t limit,
                                const std::function<void(const CWaitingMetric&)>& visit)
{
    const std::vector<messaging::CSpoolEntry> waiting = spool.ListWaiting();
    std::size_t shown = 0;
    std::size_t next = 0;
    // `next` outlives the loop because the remainder is computed from it. A vanished file advances
    // `next` but not `shown`, so it uses up none of the limit.
    for (; next < waiting.size() && shown < limit; ++next) {
        CWaitingMetric metric;
        metric.entry = waiting[next];
        metric.id = metric.entry.name;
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
    // With 10 files, a limit of 4 and one of the first five gone, the loop stops at next = 5 and
    // shown = 4: 5 files are left, and VisitLog gets 0 and only counts. `shown` never passes
    // `limit` here, so the subtraction cannot wrap.
    return waiting.size() - next + VisitLog(spool, limit - shown, visit);
}

std::string MetricJsonLine(const CWaitingMetric& metric)
{
    std::string json =
        "{\"destination\":" + JsonString(metric.entry.destinationFolder) + ",\"file\":" + JsonString(metric.entry.name);
    if (metric.inLog) {
        json += ",\"offset\":" + std::to_string(metric.offset);
    }
    if (!metric.id.empty()) {
        json += ",\"id\":" + JsonString(metric.id);
    }
    if (!metric.fields) {
        // An unreadable entry ends here, so its object has "error" and none of the document's
        // members.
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
    // Header, alignment and the rows below go by position, so a new column has to be added at the
    // same place in all three, as DESTINATION is at the front.
    std::vector<std::string> header = {"DOMAIN", "SYSTEM", "INSTANCE", "CONTEXT", "DATE-TIME", "COUNT", "DATA PAIRS"};
    std::vector<bool> rightAligned = {false, false, false, false, false, true, false};
    if (byDestination) {
        header.insert(header.begin(), "DESTINATION");
        rightAligned.insert(rightAligned.begin(), false);
    }
    CTextTable table(header, rightAligned);
    for (const CWaitingMetric& metric : metrics) {
        if (!metric.fields) {
            // A log entry's name already begins with "log/", while a file's name is bare and needs
            // "/new/" put in. The line is not clipped, so the whole path and reason can be read.
            const std::string where =
                metric.inLog ? metric.entry.destinationFolder + "/" + metric.entry.name + " at offset " +
                                   std::to_string(metric.offset)
                             : metric.entry.destinationFolder + "/new/" + metric.entry.name;
            table.AddLine("! " + PrintableText(where) + ": cannot be read: " + PrintableText(metric.problem));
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
