/*
 * Gathers what a spool holds per destination and writes it as a table or as one line of JSON.
 * ReadSpoolStatus keeps a fixed order: old-layout files, then the shared count, then the log,
 * because ReadLog needs the first two to work out record counts, and the totals last. Findings
 * that do not stop the reading are gathered as text in `problems`, which the JSON lists. Both
 * writers work from the finished status and take `now` from the caller, so the ages in one output
 * agree.
 */
#include "spoolstatus.h"

#include "jsontext.h"
#include "logsegments.h"
#include "printabletext.h"
#include "texttable.h"
#include "timetext.h"

#include "messaging/spool/recordframe.h"
#include "messaging/spool/segmentreader.h"
#include "messaging/spool/spoolwalk.h"

#include <unistd.h>

#include <filesystem>

namespace qel::tools {

namespace {

using messaging::CSpoolCounts;

std::string Count(std::uint64_t count) { return std::to_string(count); }

// Age of the oldest waiting message at `now`, or a dash when no time is known.
std::string OldestAge(const CSpoolCounts& counts, std::time_t now)
{
    return counts.oldestWaiting ? AgeText(static_cast<std::int64_t>(now - *counts.oldestWaiting)) : "-";
}

// The cells follow the order of the header in WriteStatusTable, so a column added or moved here
// needs the same change there.
std::vector<std::string> Row(const std::string& name, const CSpoolCounts& counts, std::time_t now)
{
    return {name,
            Count(counts.waiting),
            Count(counts.waitingBytes),
            OldestAge(counts, now),
            Count(counts.claimed),
            Count(counts.claimedBytes),
            Count(counts.setAside)};
}

// The members of a counts object, without its braces.
std::string JsonCounts(const CDestinationStatus& counts, std::time_t now)
{
    std::string json = "\"waiting\":" + Count(counts.waiting) + ",\"waitingBytes\":" + Count(counts.waitingBytes);
    // Both keys are written even when there is no time to give, so a reader finds the same members
    // in each counts object.
    if (counts.oldestWaiting) {
        json += ",\"oldestWaiting\":" + JsonString(UtcTimeText(*counts.oldestWaiting)) +
                ",\"oldestWaitingAgeSeconds\":" + std::to_string(static_cast<long long>(now - *counts.oldestWaiting));
    } else {
        json += ",\"oldestWaiting\":null,\"oldestWaitingAgeSeconds\":null";
    }
    return json + ",\"claimed\":" + Count(counts.claimed) + ",\"claimedBytes\":" + Count(counts.claimedBytes) +
           ",\"setAside\":" + Count(counts.setAside) + ",\"inLog\":" + Count(counts.inLog) +
           ",\"inLogBytes\":" + Count(counts.inLogBytes) + ",\"segments\":" + Count(counts.segments) +
           ",\"oldFiles\":" + Count(counts.oldFiles);
}

// The four fields added here are the log and old-layout figures, which JsonCounts writes and Row
// does not.
void AddTo(CDestinationStatus& total, const CDestinationStatus& counts)
{
    messaging::AddCounts(total, counts);
    total.inLog += counts.inLog;
    total.inLogBytes += counts.inLogBytes;
    total.segments += counts.segments;
    total.oldFiles += counts.oldFiles;
}

// Adds the old layout's files to `status`: new/ (waiting), cur/ (claimed),
// and what bad/ holds, notes aside.
void ReadOldFiles(int root, CSpoolStatus& status)
{
    messaging::CSpoolVisitor visitor;
    visitor.messages = [&](const std::string& destination, messaging::CMessageFolder kind, int held,
                           const std::vector<messaging::CFolderEntry>& entries) {
        // Indexing creates the entry, so a visited destination is shown even when `entries` is
        // empty.
        CDestinationStatus& counts = status.destinations[destination];
        // Files in bad/ are left out of oldFiles, the number ReadLog takes off the shared count.
        if (kind == messaging::CMessageFolder::fresh || kind == messaging::CMessageFolder::claimed) {
            counts.oldFiles += entries.size();
        }
        messaging::CountMessageFiles(held, kind, entries, counts);
    };
    visitor.stray = [&](const std::string& path, const std::string& why) {
        status.problems.push_back(status.folder + "/" + path + " " + why);
    };
    messaging::WalkSpool(root, visitor);
}

// A segment with what is left of it after its checkpoint.
struct CSegmentLeft {
    const CLogSegment* segment;
    // An open descriptor, which ReadLog closes once the segment is counted.
    int file;
    std::uint64_t offset;
    std::uint64_t size;
};

// Adds the log to `status`: bytes from the segments' sizes and checkpoints,
// records from the shared count where one destination alone has a log (the
// count less the old layout's files), by hopping from header to header
// elsewhere.
void ReadLog(int root, CSpoolStatus& status)
{
    const CLogListing listing = ListLog(root, status.folder);
    status.problems.insert(status.problems.end(), listing.problems.begin(), listing.problems.end());
    for (const CLogListing::CForeign& foreign : listing.foreign) {
        status.problems.push_back(status.folder + "/" + foreign.destination + "/log/" + foreign.name + ": " +
                                  foreign.reason + "; a relay sets it aside");
    }
    // Two passes, because the bytes of all destinations must be known before it is settled whether
    // the records have to be measured at all. The entries point into `listing`, which outlives
    // them.
    std::vector<CSegmentLeft> left;
    std::map<std::string, std::uint64_t> bytesByDestination;
    for (const CLogSegment& segment : listing.segments) {
        try {
            const messaging::CSegmentOpening opening =
                messaging::OpenSegment(segment.log->Get(), segment.name, false, segment.shown);
            if (opening.state == messaging::CSegmentOpening::CState::refused) {
                status.problems.push_back(segment.shown + ": " + opening.reason + "; a relay sets it aside");
                continue;
            }
            // Neither refused nor opened: such a segment is passed over without a report.
            if (opening.state != messaging::CSegmentOpening::CState::opened) {
                continue;
            }
            const std::uint64_t offset = CheckpointOffset(segment, status.problems);
            const auto size = static_cast<std::uint64_t>(opening.info.st_size);
            // Relayed to its end, so nothing of it waits and it is not counted as a segment. The
            // test also keeps the unsigned `size - offset` from wrapping.
            if (offset >= size) {
                close(opening.file);
                continue;
            }
            left.push_back(CSegmentLeft{&segment, opening.file, offset, size});
            bytesByDestination[segment.destination] += size - offset;
        } catch (const std::runtime_error& problem) {
            status.problems.push_back(problem.what());
        }
    }
    std::uint64_t oldFiles = 0;
    for (const auto& [destination, counts] : status.destinations) {
        oldFiles += counts.oldFiles;
    }
    // The shared count is one figure for the whole spool, so it can be credited to a log only when
    // a single destination has bytes left in one. With 120 counted and 20 old files, 100 records
    // remain, and they stand if the bytes left could hold 100 headers. The test against oldFiles
    // keeps the unsigned subtraction from wrapping. In other cases `derived` stays empty and each
    // segment is measured.
    std::optional<std::uint64_t> derived;
    if (bytesByDestination.size() == 1 && status.counted && status.counted->first >= oldFiles) {
        const std::uint64_t records = status.counted->first - oldFiles;
        const std::uint64_t bytes = bytesByDestination.begin()->second;
        // Taken only when it fits the bytes: at least one record, and none
        // smaller than a header.
        if (records >= 1 && records * messaging::recordHeaderSize <= bytes) {
            derived = records;
        }
    }
    for (const CSegmentLeft& segment : left) {
        CDestinationStatus& counts = status.destinations[segment.segment->destination];
        const std::uint64_t bytes = segment.size - segment.offset;
        // A segment of 1000 bytes with its checkpoint at 400 adds 600 to both, since what is left
        // in the log is also waiting.
        counts.inLogBytes += bytes;
        counts.waitingBytes += bytes;
        ++counts.segments;
        if (!derived) {
            const messaging::CSegmentMeasure measure =
                messaging::MeasureSegment(segment.file, segment.offset, segment.size);
            counts.inLog += measure.records;
            counts.waiting += measure.records;
        }
        // The time taken from the segment's stem stands in for that of its oldest record, so no
        // record is read for it. An earlier time already found is kept.
        const std::optional<std::time_t> opened = SegmentOpeningTime(segment.segment->stem);
        if (opened && (!counts.oldestWaiting || *opened < *counts.oldestWaiting)) {
            counts.oldestWaiting = opened;
        }
        close(segment.file);
    }
    if (derived) {
        // Done once for the destination, not per segment. The waiting figure may already hold old
        // files from new/, so the records are added to it, while inLog is simply set.
        CDestinationStatus& counts = status.destinations[bytesByDestination.begin()->first];
        counts.inLog = *derived;
        counts.waiting += *derived;
    }
}

} // namespace

CSpoolStatus ReadSpoolStatus(messaging::CFileSpool& spool)
{
    CSpoolStatus status;
    status.folder = spool.Folder();
    if (!spool.OpenExisting()) {
        // symlink_status looks at a link itself, so a link whose target is gone still counts as
        // existing. With the error code given, a failed look yields false instead of an exception.
        std::error_code error;
        status.exists = std::filesystem::exists(std::filesystem::symlink_status(spool.Folder(), error));
        return status;
    }
    status.exists = true;
    const messaging::CFolder root = messaging::OpenSpoolRoot(spool.Folder(), false);
    if (root.IsOpen()) {
        ReadOldFiles(root.Get(), status);
        status.counted = messaging::CSpoolCount::Peek(root.Get());
        ReadLog(root.Get(), status);
    }
    // Summed only after all the reading, when no destination can be added or changed any more.
    for (const auto& [destination, counts] : status.destinations) {
        AddTo(status.total, counts);
    }
    return status;
}

void WriteStatusTable(std::ostream& out, const CSpoolStatus& status, std::time_t now)
{
    const std::string folder = PrintableText(status.folder);
    if (status.destinations.empty()) {
        out << "spool " << folder << ": nothing is waiting"
            << (!status.exists ? " (the spool does not exist yet)\n" : "\n");
        return;
    }
    out << "spool " << folder << "\n";
    CTextTable table({"DESTINATION", "WAITING", "BYTES", "OLDEST", "CLAIMED", "BYTES", "SET ASIDE"},
                     {false, true, true, true, true, true, true});
    for (const auto& [destination, counts] : status.destinations) {
        table.AddRow(Row(PrintableText(destination), counts, now));
    }
    // With a single destination the total would only repeat its row.
    if (status.destinations.size() > 1) {
        table.AddRow(Row("(all)", status.total, now));
    }
    table.Write(out);
    out << "waiting: in log/ after the relay's checkpoints, and old files in new/; claimed: old files in cur/, by a "
           "relay of the version before the log; set aside: in bad/, each with a .why note\n";
    if (status.counted) {
        out << "counted: " << status.counted->first << " messages, " << status.counted->second
            << " bytes against the bounds (the shared count)\n";
    }
}

void WriteStatusJson(std::ostream& out, const CSpoolStatus& status, std::time_t now)
{
    std::string json = "{\"spool\":" + JsonString(status.folder) + ",\"exists\":" + (status.exists ? "true" : "false") +
                       ",\"destinations\":[";
    bool first = true;
    for (const auto& [destination, counts] : status.destinations) {
        json += (first ? "{\"destination\":" : ",{\"destination\":") + JsonString(destination) + "," +
                JsonCounts(counts, now) + "}";
        first = false;
    }
    json += "],\"total\":{" + JsonCounts(status.total, now) + "},\"counted\":";
    // A null tells a count that could not be had from a count of zero messages.
    json += status.counted ? "{\"messages\":" + Count(status.counted->first) + ",\"bytes\":" +
                                 Count(status.counted->second) + "}"
                           : std::string("null");
    json += ",\"problems\":[";
    for (std::size_t i = 0; i < status.problems.size(); ++i) {
        json += (i > 0 ? "," : "") + JsonString(status.problems[i]);
    }
    out << json << "]}\n";
}

} // namespace qel::tools
