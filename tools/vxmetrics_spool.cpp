// vxmetrics-spool: shows what waits in a file spool, and checks it, without
// moving, removing or writing anything.
#include "messaging/spool/filespool.h"
#include "printabletext.h"
#include "relaystatusfile.h"
#include "spoolfolder.h"
#include "spoolstatus.h"
#include "spoolverify.h"
#include "waitingmetrics.h"

#include "parseerrorexit.h"
#include "toolversion.h"

#include <CLI/CLI.hpp>

#include <ctime>
#include <filesystem>
#include <iostream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>

namespace {

// Also returned when a folder is refused as a spool. The --help footer in main spells out these
// numbers too, so both places must agree.
constexpr int exitUsage = 2;
// Show and Verify return this; Status returns 0 even after it has reported problems.
constexpr int exitUnreadable = 3;

using qel::messaging::CSpoolRefusal;

// Builds the message main prints for a refusal, and for two kinds adds what the user can do next.
// `folder` is the absolute path from main, so the printed command names the same folder from any
// working directory.
std::string RefusalText(const CSpoolRefusal& refusal, const std::string& folder)
{
    const std::string what = qel::tools::PrintableText(refusal.what());
    switch (refusal.kind) {
    case CSpoolRefusal::Kind::inside:
        return what + "; give --spool " + qel::tools::PrintableText(refusal.root) + " to look at it";
    case CSpoolRefusal::Kind::unmarked:
        return what +
               ", so it was made before spools were marked; check its layout and adopt it with:\n"
               "  vxmetrics-relay --adopt --spool " +
               qel::tools::PrintableText(folder);
    // No advice for these kinds. Without a default label, a compiler that checks enum switches can
    // point here when a kind is added; a new kind gets the bare message.
    case CSpoolRefusal::Kind::notSafe:
    case CSpoolRefusal::Kind::notASpool:
        break;
    }
    return what;
}

void ReportProblems(const std::vector<std::string>& problems)
{
    for (const std::string& problem : problems) {
        std::cerr << "vxmetrics-spool: " << qel::tools::PrintableText(problem) << "\n";
    }
}

// The spool's status, and the relay's from `relayStatus` (none if empty);
// `named`: the file was named on the command line, so its absence is told.
int Status(qel::messaging::CFileSpool& spool, bool json, const std::string& relayStatus, bool named)
{
    qel::tools::CSpoolStatus status = qel::tools::ReadSpoolStatus(spool);
    // One reading of the clock serves both the spool's and the relay's part, so their ages are
    // measured from the same moment.
    const std::time_t now = std::time(nullptr);
    std::optional<qel::tools::CRelayState> relay;
    if (!relayStatus.empty()) {
        try {
            relay = qel::tools::ReadRelayStatusFile(relayStatus);
        } catch (const std::exception& problem) {
            // An unreadable relay file is just one more problem in the list: `relay` stays empty
            // and the spool's own status is still written.
            status.problems.push_back(problem.what());
        }
    }
    if (json) {
        std::ostringstream spoolJson;
        qel::tools::WriteStatusJson(spoolJson, status, now);
        std::string text = spoolJson.str();
        // The relay's state as one more member, as the relay writes it.
        std::string relayJson = relay ? qel::tools::RelayStatusJson(*relay) : std::string("null\n");
        // Takes off the final line break, so that "null" is left of the text above.
        // RelayStatusJson has to end with one as well, or its last brace would be lost.
        relayJson.pop_back();
        // Puts the member just before the closing brace. This counts on WriteStatusJson ending in
        // a brace and a line break, with at least one member before them: for {"a":1} and its line
        // break the size is 8, so the text goes in at 6 and gives {"a":1,"relay":null}.
        text.insert(text.size() - 2, ",\"relay\":" + relayJson);
        std::cout << text;
    } else {
        qel::tools::WriteStatusTable(std::cout, status, now);
        if (relay) {
            qel::tools::WriteRelayStatusLine(std::cout, *relay, now);
        } else if (named) {
            std::cout << "relay: no state in " << qel::tools::PrintableText(relayStatus)
                      << " (a relay writes it with --status-file)\n";
        }
    }
    ReportProblems(status.problems);
    return 0;
}

int Show(qel::messaging::CFileSpool& spool, std::size_t limit, bool json)
{
    if (!spool.OpenExisting()) {
        // Missing, or an empty folder a spool is being made in.
        std::error_code error;
        // symlink_status does not follow a link at the end of the path, so a dangling link counts
        // as existing; the error code form keeps a failed lookup from throwing.
        const bool exists = std::filesystem::exists(std::filesystem::symlink_status(spool.Folder(), error));
        if (!json) {
            std::cout << "nothing is waiting in " << qel::tools::PrintableText(spool.Folder())
                      << (exists ? "\n" : " (the spool does not exist yet)\n");
        }
        return 0;
    }
    std::size_t unreadable = 0;
    std::size_t unreadableRecords = 0;
    std::size_t shown = 0;
    qel::tools::CMetricTable table;
    // JSON lines go out as each metric is visited, while the table waits for the last one, since
    // CMetricTable::Write picks its columns from the whole set. A metric without fields adds 1 to
    // one of the two counters, chosen by inLog.
    const std::size_t more =
        qel::tools::VisitWaitingMetrics(spool, limit, [&](const qel::tools::CWaitingMetric& metric) {
            (metric.inLog ? unreadableRecords : unreadable) += metric.fields ? 0 : 1;
            ++shown;
            if (json) {
                std::cout << qel::tools::MetricJsonLine(metric) << "\n";
            } else {
                table.Add(metric);
            }
        });
    if (!json) {
        // `shown` includes unreadable entries, so a spool with nothing but those still gets its
        // table of reasons.
        if (shown == 0) {
            std::cout << "nothing is waiting in " << qel::tools::PrintableText(spool.Folder()) << "\n";
        } else {
            table.Write(std::cout);
        }
    }
    if (more > 0) {
        // Standard output holds nothing but JSON lines with --json.
        (json ? std::cerr : std::cout) << "(" << more << " more waiting; a higher --limit shows them)\n";
    }
    // Taken after the visit, so that problems the spool noted while it was listed and read are
    // included.
    const std::vector<std::string> problems = spool.TakeProblems();
    ReportProblems(problems);
    // Counts only what was visited: with --limit 20 an unreadable file in 21st place is neither
    // told here nor reflected in the exit status.
    if (unreadable > 0) {
        std::cerr << "vxmetrics-spool: " << unreadable << (unreadable == 1 ? " waiting file" : " waiting files")
                  << " could not be read as a metric document\n";
    }
    if (unreadableRecords > 0) {
        std::cerr << "vxmetrics-spool: " << unreadableRecords
                  << (unreadableRecords == 1 ? " stretch of the log" : " stretches of the log")
                  << " could not be read as a metric document\n";
    }
    return unreadable > 0 || unreadableRecords > 0 || !problems.empty() ? exitUnreadable : 0;
}

// Ends with 0 only if there are no findings and nothing went wrong while looking. The problems are
// told on standard error, which leaves the JSON on standard output parseable.
int Verify(qel::messaging::CFileSpool& spool, bool json)
{
    const qel::tools::CVerifyReport report = qel::tools::VerifySpool(spool);
    if (json) {
        qel::tools::WriteVerifyJson(std::cout, report);
    } else {
        qel::tools::WriteVerifyText(std::cout, report);
    }
    ReportProblems(report.problems);
    return report.findings.empty() && report.problems.empty() ? 0 : exitUnreadable;
}

} // namespace

int main(int argc, char** argv)
{
    std::string spoolFolder;
    bool statusJson = false;
    bool showJson = false;
    bool verifyJson = false;
    std::size_t limit = std::numeric_limits<std::size_t>::max();
    std::string relayStatus;

    CLI::App app{"Shows what waits in a file spool. Nothing is moved, removed or written.", "vxmetrics-spool"};
    app.set_version_flag("--version", qel::tools::VersionLine("vxmetrics-spool"));
    app.footer("Examples:\n  vxmetrics-spool status\n  vxmetrics-spool --spool /var/spool/vxmetrics show --limit 20\n"
               "Exit status: 0 done (also for a spool that was never made); 2 usage error, or a folder that is not\n"
               "a spool; 3 (show) a waiting file or record could not be read as a metric document, (verify)\n"
               "something would be set aside, or (both) a folder of the spool could not be looked at.");
    app.add_option("--spool", spoolFolder,
                   "spool folder (taken literally, not as a url); default: the library's default spool, "
                   "$XDG_STATE_HOME/vxmetrics/spool or ~/.local/state/vxmetrics/spool");
    // Exactly one command has to be given, which is why the dispatch at the end can take anything
    // but verify and status for show.
    app.require_subcommand(1);
    app.fallthrough(); // --spool after the command as well
    CLI::App* status = app.add_subcommand(
        "status", "per destination, the messages waiting in the log and in new/ (count, bytes, age of the oldest), "
                  "claimed in cur/ by a relay of the version before the log, and set aside in bad/");
    status->add_flag("--json", statusJson, "one JSON object instead of a table");
    status->add_option("--relay-status", relayStatus,
                       "the relay's --status-file, whose state is shown too; default, without --spool: "
                       "relay-status.json beside the default spool, where the units have the relay write it");
    CLI::App* show = app.add_subcommand("show", "the waiting metrics, oldest first");
    show->add_option("--limit", limit, "show at most N metrics")
        ->check(CLI::Range(std::size_t{1}, std::size_t{1000000000}));
    show->add_flag("--json", showJson, "one JSON object per line instead of a table");
    CLI::App* verify = app.add_subcommand(
        "verify", "checks every record of the log and every old-layout file, and says what a relay would set aside "
                  "(the reason, the file, the offset); moves nothing");
    verify->add_flag("--json", verifyJson, "one JSON object instead of lines");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // CLI11 reports --help and --version as a ParseError too, so this is also the way out for
        // those.
        return qel::tools::ParseErrorExit(app, e, exitUsage);
    }

    // Has to be read before the default is filled in below; afterwards a default path could not be
    // told from a named one, and Status would mention a missing file nobody asked for.
    const bool relayStatusNamed = !relayStatus.empty();
    if (spoolFolder.empty()) {
        // Reached only without --spool: for a folder the user chose, relayStatus stays empty
        // unless it was named, and Status then reads no relay file.
        if (relayStatus.empty()) {
            relayStatus = qel::tools::DefaultRelayStatusFile();
        }
        spoolFolder = qel::tools::DefaultSpoolFolder();
        if (spoolFolder.empty()) {
            std::cerr << "vxmetrics-spool: no default spool: XDG_STATE_HOME is not an absolute folder and there "
                         "is no home folder; give --spool DIR\n";
            return exitUsage;
        }
    }
    spoolFolder = qel::messaging::AbsoluteFolder(spoolFolder);
    qel::messaging::CFileSpool spool(spoolFolder, qel::messaging::CSpoolLimits{});
    try {
        if (verify->parsed()) {
            return Verify(spool, verifyJson);
        }
        return status->parsed() ? Status(spool, statusJson, relayStatus, relayStatusNamed) : Show(spool, limit, showJson);
    } catch (const CSpoolRefusal& refusal) {
        std::cerr << "vxmetrics-spool: " << RefusalText(refusal, spoolFolder) << "\n";
        return exitUsage;
    }
}
