// vxmetrics-relay: delivers a file spool to another transport.
#include "messaging/filespool.h"
#include "messaging/filetransport.h"
#include "messaging/transportregistry.h"
#include "messaging/transporturl.h"
#include "relayjournal.h"
#include "spoolfolder.h"
#include "spoolrelay.h"
#include "parseerrorexit.h"
#include "printabletext.h"
#include "toolversion.h"

#include <CLI/CLI.hpp>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <set>
#include <thread>
#include <utility>

namespace {

using qel::tools::PrintableText;

constexpr int exitUsage = 2;
constexpr int exitLeftBehind = 3;
// How long the relay works between looks at the clock, the stop signal and
// its journal; messages in flight stay so from one pass to the next.
constexpr std::chrono::milliseconds passTime{200};

std::atomic<bool> stopRequested{false};

extern "C" void RequestStop(int) { stopRequested = true; }

void InstallStopHandlers()
{
    struct sigaction action {};
    action.sa_handler = RequestStop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// Sleeps up to `duration`, waking early when a stop is requested.
void Pause(std::chrono::milliseconds duration)
{
    const auto until = std::chrono::steady_clock::now() + duration;
    while (!stopRequested && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// True when `folder` is `spool` or lies inside it, links resolved.
bool IsSameOrInside(const std::string& folder, const std::string& spool)
{
    namespace fs = std::filesystem;
    std::error_code targetError;
    std::error_code sourceError;
    const fs::path target = fs::weakly_canonical(folder, targetError);
    const fs::path source = fs::weakly_canonical(spool, sourceError);
    if (targetError || sourceError) {
        return false; // the transport says why, when it is made
    }
    const auto [end, ignored] = std::mismatch(source.begin(), source.end(), target.begin(), target.end());
    return end == source.end();
}

// Why `url` cannot be the relay's target (empty if it can): it must deliver
// somewhere outside the relay, and not back into the spool it reads.
std::string TargetProblem(const std::string& url, const std::string& spoolFolder)
{
    const qel::messaging::CTransportUrl parsed = qel::messaging::ParseTransportUrl(url);
    if (parsed.scheme == "memory") {
        return "--to " + parsed.masked + " keeps messages inside the relay's own process, which delivers them nowhere";
    }
    if (parsed.scheme == "file" && !parsed.path.empty() &&
        IsSameOrInside(qel::messaging::MakeFileSpool(parsed).Folder(), spoolFolder)) {
        return "--to " + parsed.masked + " is the spool being relayed, or a folder inside it";
    }
    return std::string();
}

std::string RefusalText(const qel::messaging::CSpoolRefusal& refusal, const std::string& folder)
{
    using Kind = qel::messaging::CSpoolRefusal::Kind;
    const std::string what = PrintableText(refusal.what());
    switch (refusal.kind) {
    case Kind::inside:
        return what + "; give --spool " + PrintableText(refusal.root) + " to relay it (nothing was moved)";
    case Kind::unmarked:
        return what +
               ", so it was made before spools were marked; check its layout and adopt it with:\n"
               "  vxmetrics-relay --adopt --spool " +
               PrintableText(folder);
    case Kind::notSafe:
    case Kind::notASpool:
        break;
    }
    return what + " (nothing was moved)";
}

} // namespace

int main(int argc, char** argv)
{
    std::string spoolFolder;
    std::string targetUrl;
    bool once = false;
    bool adopt = false;
    std::size_t batchSize = 100;
    unsigned pollMs = 500;
    unsigned confirmMs = 10000;
    unsigned reclaimAfter = 600;
    unsigned statusEvery = 60;

    CLI::App app{"Delivers the messages of a file spool to another transport, oldest first.", "vxmetrics-relay"};
    app.set_version_flag("--version", qel::tools::VersionLine("vxmetrics-relay"));
    app.option_defaults()->always_capture_default();
    app.footer("Example:\n  vxmetrics-relay --spool ~/.local/state/vxmetrics/spool --to mqtt://broker:1883 --once\n"
               "Exit status: 0 done (or stopped by SIGINT/SIGTERM); 2 usage error, or a spool or target that\n"
               "cannot be used; 3 with --once, messages were left in the spool, set aside in bad/, a file could not\n"
               "be moved or imported, or a folder of the spool could not be read.");
    app.add_option("--spool", spoolFolder,
                   "spool folder to deliver from, taken literally (not as a url); default: the default spool")
        ->envname("VXMETRICS_RELAY_SPOOL");
    app.add_option("--to", targetUrl, "transport url to deliver to (mqtt://..., amqp://..., stdout:, file:DIR)")
        ->envname("VXMETRICS_RELAY_TO");
    app.add_flag("--once", once, "deliver what is waiting now, then stop; else follow the spool");
    app.add_flag("--adopt", adopt,
                 "mark a spool made before spools were marked, once its layout is checked; then stop");
    app.add_option("--batch", batchSize,
                   "messages in flight at once: sent, not yet confirmed by the target (keep it below "
                   "the target's max_buffered)")
        ->check(CLI::Range(1, 100000));
    app.add_option("--poll-ms", pollMs,
                   "pause between looks at a spool not made yet, and after a target that failed (a following "
                   "relay reads the log's live tails every few milliseconds)")->check(CLI::Range(10, 60000));
    app.add_option("--confirm-ms", confirmMs,
                   "how long a message sent may wait for the target's confirmation; then every unconfirmed one "
                   "goes back to the spool (and at the end, how long the relay waits for those in flight)")
        ->check(CLI::Range(100u, 3600000u));
    app.add_option("--status-every", statusEvery,
                   "without a terminal, seconds between the status lines written while the relay works")
        ->check(CLI::Range(1u, 86400u));
    app.add_option("--reclaim-after", reclaimAfter,
                   "seconds after which a file left half-written in tmp/ by a writer of the version before the "
                   "log is removed; nothing else waits for it (what a relay that died held is taken at once)")
        ->check(CLI::Range(1u, 604800u));
    try {
        app.parse(argc, argv);
        if (!adopt && targetUrl.empty()) {
            throw CLI::RequiredError("--to");
        }
    } catch (const CLI::ParseError& e) {
        return qel::tools::ParseErrorExit(app, e, exitUsage);
    }
    if (spoolFolder.empty()) {
        spoolFolder = qel::tools::DefaultSpoolFolder();
        if (spoolFolder.empty()) {
            std::cerr << "vxmetrics-relay: no --spool, and no home folder for the default spool\n";
            return exitUsage;
        }
    }
    spoolFolder = qel::messaging::AbsoluteFolder(spoolFolder);
    qel::messaging::CFileSpool spool(spoolFolder, qel::messaging::CSpoolLimits{});

    if (adopt) {
        try {
            spool.Adopt();
        } catch (const std::exception& e) {
            std::cerr << "vxmetrics-relay: cannot adopt: " << PrintableText(e.what()) << "\n";
            return exitUsage;
        }
        std::cerr << "vxmetrics-relay: " << PrintableText(spoolFolder) << " is a spool\n";
        return 0;
    }

    std::shared_ptr<qel::messaging::CTransport> target;
    try {
        if (const std::string problem = TargetProblem(targetUrl, spoolFolder); !problem.empty()) {
            std::cerr << "vxmetrics-relay: " << PrintableText(problem) << "\n";
            return exitUsage;
        }
        target = qel::messaging::MakeTransport(targetUrl, false);
    } catch (const std::exception& e) {
        std::cerr << "vxmetrics-relay: " << PrintableText(e.what()) << "\n";
        return exitUsage;
    }
    InstallStopHandlers();

    // A service may start before the first metric made the spool.
    bool announcedWait = false;
    while (true) {
        try {
            if (spool.OpenExisting()) {
                break;
            }
        } catch (const qel::messaging::CSpoolRefusal& refusal) {
            std::cerr << "vxmetrics-relay: " << RefusalText(refusal, spoolFolder) << "\n";
            return exitUsage;
        }
        if (once) {
            std::cerr << "vxmetrics-relay: the spool " << PrintableText(spoolFolder)
                      << (std::filesystem::exists(spoolFolder) ? " is an empty folder, not a spool yet\n"
                                                               : " does not exist\n");
            return exitUsage;
        }
        if (!announcedWait) {
            std::cerr << "vxmetrics-relay: waiting for the spool " << PrintableText(spoolFolder) << " to appear\n";
            announcedWait = true;
        }
        Pause(std::chrono::milliseconds(pollMs));
        if (stopRequested) {
            return 0;
        }
    }

    // A target given up on (it did not confirm in time) is shut down, so
    // that it sends nothing of what went back to the spool; a new one takes
    // its place.
    const auto makeTarget = [&targetUrl] { return qel::messaging::MakeTransport(targetUrl, false); };
    qel::tools::CSpoolRelay relay(spool, std::move(target), makeTarget, std::chrono::milliseconds(confirmMs),
                                  batchSize);
    // Following, each pass watches the log's live tails for its whole time.
    relay.Follow(!once);
    const bool terminal = isatty(STDERR_FILENO) != 0;
    const std::string shownTarget = qel::messaging::ParseTransportUrl(targetUrl).masked;
    qel::tools::CRelayJournal journal(terminal, !once, spoolFolder, shownTarget, std::chrono::seconds(statusEvery),
                                      [&spool] {
                                          const qel::messaging::CSpoolCounts counts = spool.Count();
                                          return counts.waiting + counts.held;
                                      });
    journal.Started();
    // Folders not read (links, others' folders) and the like: the same one
    // is found on every pass.
    std::set<std::string> reportedProblems;
    // A file that cannot be moved fails again on every pass: say so once.
    std::set<std::string> reportedFailures;
    const auto reportAll = [&] {
        for (const std::string& line : relay.TakeReports()) {
            if (reportedFailures.insert(line).second) {
                journal.Line(line);
            }
        }
        for (const std::string& problem : spool.TakeProblems()) {
            if (reportedProblems.insert(problem).second) {
                journal.Line(problem);
            }
        }
    };
    auto nextHousekeeping = std::chrono::steady_clock::now();
    while (!stopRequested) {
        if (std::chrono::steady_clock::now() >= nextHousekeeping) {
            spool.RemoveStaleTemporary(std::chrono::seconds(reclaimAfter));
            nextHousekeeping = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        }
        const std::size_t delivered = relay.Relay(passTime);
        reportAll();
        journal.Pass(delivered, relay.LastError(),
                     qel::tools::CRelayCounts{relay.Relayed(), relay.SetAside(), relay.Failed(), 0},
                     relay.RefusedForNow());
        const bool idle =
            delivered == 0 && (relay.InFlight() == 0 || !relay.LastError().empty());
        if (once && idle && relay.ImportBusy()) {
            // Another relay imports files of the old layout: once they are
            // in the log, this one sends what it can take of them.
            Pause(std::chrono::milliseconds(20));
            continue;
        }
        if (once && idle) {
            break;
        }
        // A following pass waits by itself, but for a target that fails.
        if (idle && (once || !relay.LastError().empty())) {
            Pause(std::chrono::milliseconds(pollMs));
        }
    }
    // What is still in flight gets its confirm time, then is read again from
    // its checkpoint by the next relay.
    relay.Finish();
    // What really waits: the log, and files of the old layout not imported
    // (another relay imports them, or they could not be).
    const qel::messaging::CSpoolCounts counts = spool.Count();
    reportAll();
    const std::uint64_t left = counts.waiting + counts.claimed + counts.held;
    std::string claimed;
    if (counts.claimed > 0) {
        claimed = " (" + std::to_string(counts.claimed) +
                  " of them files of the old layout in cur/, imported into the log by the next import)";
    }
    if (counts.held > 0) {
        claimed += " (" + std::to_string(counts.held) +
                   " of them in segments another relay sends from, taken over at once if that relay ends)";
    }
    journal.EndProgress();
    std::fprintf(stderr, "relayed %llu, left %llu, set aside %llu, failed %llu%s\n",
                 static_cast<unsigned long long>(relay.Relayed()), static_cast<unsigned long long>(left),
                 static_cast<unsigned long long>(relay.SetAside()), static_cast<unsigned long long>(relay.Failed()),
                 claimed.c_str());
    // What other relays hold is theirs to finish: only what waits for no one
    // makes this run fall short.
    const bool complete =
        counts.waiting == 0 && relay.SetAside() == 0 && relay.Failed() == 0 && reportedProblems.empty();
    return once && !complete && !stopRequested ? exitLeftBehind : 0;
}
