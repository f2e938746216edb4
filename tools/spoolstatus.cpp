#include "spoolstatus.h"

#include "jsontext.h"
#include "printabletext.h"
#include "texttable.h"
#include "timetext.h"

#include <filesystem>

namespace qel::tools {

namespace {

using messaging::CSpoolCounts;

std::string Count(std::uint64_t count) { return std::to_string(count); }

std::string OldestAge(const CSpoolCounts& counts, std::time_t now)
{
    return counts.oldestWaiting ? AgeText(static_cast<std::int64_t>(now - *counts.oldestWaiting)) : "-";
}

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
std::string JsonCounts(const CSpoolCounts& counts, std::time_t now)
{
    std::string json = "\"waiting\":" + Count(counts.waiting) + ",\"waitingBytes\":" + Count(counts.waitingBytes);
    if (counts.oldestWaiting) {
        json += ",\"oldestWaiting\":" + JsonString(UtcTimeText(*counts.oldestWaiting)) +
                ",\"oldestWaitingAgeSeconds\":" + std::to_string(static_cast<long long>(now - *counts.oldestWaiting));
    } else {
        json += ",\"oldestWaiting\":null,\"oldestWaitingAgeSeconds\":null";
    }
    return json + ",\"claimed\":" + Count(counts.claimed) + ",\"claimedBytes\":" + Count(counts.claimedBytes) +
           ",\"setAside\":" + Count(counts.setAside);
}

} // namespace

CSpoolStatus ReadSpoolStatus(messaging::CFileSpool& spool)
{
    CSpoolStatus status;
    status.folder = spool.Folder();
    if (!spool.OpenExisting()) {
        std::error_code error;
        status.exists = std::filesystem::exists(std::filesystem::symlink_status(spool.Folder(), error));
        return status;
    }
    status.exists = true;
    status.destinations = spool.CountByDestination();
    status.total = messaging::TotalOf(status.destinations);
    status.problems = spool.TakeProblems();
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
    if (status.destinations.size() > 1) {
        table.AddRow(Row("(all)", status.total, now));
    }
    table.Write(out);
    out << "waiting: in new/; claimed: in cur/, by a relay at work (or one that died); set aside: in bad/, "
           "each with a .why note\n";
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
    json += "],\"total\":{" + JsonCounts(status.total, now) + "},\"problems\":[";
    for (std::size_t i = 0; i < status.problems.size(); ++i) {
        json += (i > 0 ? "," : "") + JsonString(status.problems[i]);
    }
    out << json << "]}\n";
}

} // namespace qel::tools
