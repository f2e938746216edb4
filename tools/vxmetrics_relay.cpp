// vxmetrics-relay: delivers a file spool to another transport.
#include "messaging/relay/spoolrelay.h"
#include "messaging/spool/filespool.h"
#include "messaging/spool/filetransport.h"
#include "messaging/interface/transportregistry.h"
#include "messaging/url/transporturl.h"
#include "relayjournal.h"
#include "relaystate.h"
#include "service/atomicfile.h"
#include "service/journalstream.h"
#include "service/servicenotify.h"
#include "service/terminalwidth.h"
#include "spoolfolder.h"
#include "parseerrorexit.h"
#include "printabletext.h"
#include "toolversion.h"

#include <CLI/CLI.hpp>
#include <qel/messaging.h>
#include <qel/metricchecks.h>

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

namespace {

using qel::tools::PrintableText;

constexpr int exitUsage = 2;
constexpr int exitLeftBehind = 3;
// With --once: deliverable messages still wait (the target was down, or
// refused them for now), and nothing else fell short.
constexpr int exitBacklog = 4;
// How often the status and metrics files and the service manager's STATUS=
// are brought up to date. Each update counts the spool; when that takes
// long (a large backlog), updates come less often, so that counting takes
// at most a twentieth of the relay's time.
constexpr std::chrono::seconds stateEvery{5};
constexpr int stateCountShare = 20;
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
    sigaction(SIGHUP, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// Whether standard error goes to journald: each line then carries its
// priority.
bool journald = false;

void Say(qel::tools::CLinePriority priority, const std::string& text)
{
    std::cerr << qel::tools::PrioritizedLines("vxmetrics-relay: " + text, priority, journald) << "\n";
}

void SayError(const std::string& text) { Say(qel::tools::CLinePriority::error, text); }

// Why the target could not be connected to, as its transport tells it (on
// its own thread) long before a confirmation times out.
class CConnectProblems {
public:
    void Told(const qel::messaging::DeliveryEvent& event)
    {
        if (event.kind == qel::messaging::DeliveryEventKind::connectionRefused ||
            event.kind == qel::messaging::DeliveryEventKind::credentialsRefused) {
            const std::lock_guard<std::mutex> lock(mutex);
            latest = event.text;
        }
    }
    std::optional<std::string> Take()
    {
        const std::lock_guard<std::mutex> lock(mutex);
        std::optional<std::string> taken;
        taken.swap(latest);
        return taken;
    }

private:
    std::mutex mutex;
    std::optional<std::string> latest;
};

std::time_t Now()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec;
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
    std::string statusFile;
    std::string metricsFile;
    journald = qel::platform::StandardErrorIsJournal();

    CLI::App app{"Delivers the messages of a file spool to another transport, oldest first.", "vxmetrics-relay"};
    app.set_version_flag("--version", qel::tools::VersionLine("vxmetrics-relay"));
    app.option_defaults()->always_capture_default();
    app.footer("Example:\n  vxmetrics-relay --spool ~/.local/state/vxmetrics/spool --to mqtt://broker:1883 --once\n"
               "Exit status: 0 done (or stopped by SIGHUP/SIGINT/SIGTERM); 2 usage error, or a spool or target\n"
               "that cannot be used; 3 with --once, messages were set aside in bad/, a file could not be moved or\n"
               "imported, or a folder of the spool could not be read; 4 with --once, nothing of that, but messages\n"
               "that can be delivered still wait in the spool (the target was down or refused them for now).");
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
    app.add_option("--status-file", statusFile,
                   "write the relay's state there as JSON every few seconds and at the end (replaced at once: "
                   "written beside it, then renamed)");
    app.add_option("--metrics-file", metricsFile,
                   "write the relay's figures there in the Prometheus text format every few seconds and at the end "
                   "(for node_exporter's textfile collector; replaced at once)");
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
        return qel::tools::ParseErrorExit(app, e, exitUsage, journald ? "<3>" : "");
    }
    if (spoolFolder.empty()) {
        spoolFolder = qel::tools::DefaultSpoolFolder();
        if (spoolFolder.empty()) {
            SayError("no --spool, and no home folder for the default spool");
            return exitUsage;
        }
    }
    spoolFolder = qel::messaging::AbsoluteFolder(spoolFolder);
    qel::messaging::CFileSpool spool(spoolFolder, qel::messaging::CSpoolLimits{});

    if (adopt) {
        try {
            spool.Adopt();
        } catch (const std::exception& e) {
            SayError("cannot adopt: " + PrintableText(e.what()));
            return exitUsage;
        }
        Say(qel::tools::CLinePriority::info, PrintableText(spoolFolder) + " is a spool");
        return 0;
    }

    std::shared_ptr<qel::messaging::CTransport> target;
    try {
        if (const std::string problem = TargetProblem(targetUrl, spoolFolder); !problem.empty()) {
            SayError(PrintableText(problem));
            return exitUsage;
        }
        target = qel::messaging::MakeTransport(targetUrl, false);
    } catch (const std::exception& e) {
        SayError(PrintableText(e.what()));
        return exitUsage;
    }
    InstallStopHandlers();
    qel::platform::CServiceNotifier notifier;
    const std::string shownTarget = qel::messaging::ParseTransportUrl(targetUrl).masked;
    // Set up: the spool is known (it may not exist yet) and the target made.
    notifier.Notify("READY=1\nSTATUS=relaying " + PrintableText(spoolFolder) + " to " + PrintableText(shownTarget));
    auto lastWatchdog = std::chrono::steady_clock::now();
    const auto watchdog = [&] {
        const auto interval = notifier.WatchdogInterval();
        if (interval.count() > 0 && std::chrono::steady_clock::now() >= lastWatchdog + interval / 4) {
            notifier.Notify("WATCHDOG=1");
            lastWatchdog = std::chrono::steady_clock::now();
        }
    };

    // A service may start before the first metric made the spool.
    bool announcedWait = false;
    while (true) {
        try {
            if (spool.OpenExisting()) {
                break;
            }
        } catch (const qel::messaging::CSpoolRefusal& refusal) {
            SayError(RefusalText(refusal, spoolFolder));
            return exitUsage;
        }
        if (once) {
            SayError("the spool " + PrintableText(spoolFolder) +
                     (std::filesystem::exists(spoolFolder) ? " is an empty folder, not a spool yet"
                                                           : " does not exist"));
            return exitUsage;
        }
        if (!announcedWait) {
            Say(qel::tools::CLinePriority::info, "waiting for the spool " + PrintableText(spoolFolder) + " to appear");
            notifier.Notify("STATUS=waiting for the spool " + PrintableText(spoolFolder) + " to appear");
            announcedWait = true;
        }
        Pause(std::chrono::milliseconds(pollMs));
        watchdog();
        if (stopRequested) {
            notifier.Notify("STOPPING=1");
            return 0;
        }
    }

    // A target given up on (it did not confirm in time) is shut down, so
    // that it sends nothing of what went back to the spool; a new one takes
    // its place.
    const auto makeTarget = [&targetUrl] { return qel::messaging::MakeTransport(targetUrl, false); };
    // What is not a whole metric document is set aside, not sent.
    qel::messaging::CSpoolRelay relay(spool, std::move(target), makeTarget, std::chrono::milliseconds(confirmMs),
                                      batchSize, qel::MetricDocumentProblem);
    // Following, each pass watches the log's live tails for its whole time.
    relay.Follow(!once);
    const bool terminal = qel::platform::IsTerminal(STDERR_FILENO);
    qel::tools::CRelayJournal journal(terminal, !once, spoolFolder, shownTarget, std::chrono::seconds(statusEvery),
                                      [&spool] {
                                          const qel::messaging::CSpoolCounts counts = spool.Count();
                                          return counts.waiting + counts.held;
                                      },
                                      journald);
    // A refused connection is told by the target's own thread: reported at
    // the end of the pass, not when the confirmation times out.
    CConnectProblems connectProblems;
    qel::messaging::SetDeliveryEventHandler(
        [&connectProblems](const qel::messaging::DeliveryEvent& event) { connectProblems.Told(event); });
    // The state others read: the status and metrics files, STATUS=.
    const bool tellState = notifier.Active() || !statusFile.empty() || !metricsFile.empty();
    std::set<std::string> reportedWriteProblems;
    const auto writeState = [&](bool running) {
        qel::tools::CRelayState state;
        state.spool = spoolFolder;
        state.target = shownTarget;
        state.running = running;
        state.relayed = relay.Relayed();
        state.inFlight = relay.InFlight();
        state.failed = relay.Failed();
        state.setAside = relay.SetAside();
        state.targetState = journal.TargetState();
        state.lastError = PrintableText(journal.LastError());
        try {
            const qel::messaging::CSpoolCounts counts = spool.Count();
            state.waiting = counts.waiting + counts.held;
            state.claimed = counts.claimed;
            state.oldestWaiting = counts.oldestWaiting;
            if (counts.oldestHeld && (!state.oldestWaiting || *counts.oldestHeld < *state.oldestWaiting)) {
                state.oldestWaiting = counts.oldestHeld;
            }
        } catch (const std::exception& failure) {
            state.lastError = PrintableText(failure.what());
        }
        state.updated = Now();
        notifier.Notify("STATUS=" + qel::tools::RelayStatusLine(state));
        for (const auto& [path, contents] :
             {std::make_pair(statusFile, qel::tools::RelayStatusJson(state)),
              std::make_pair(metricsFile, qel::tools::RelayMetricsText(state))}) {
            if (path.empty()) {
                continue;
            }
            try {
                qel::platform::ReplaceFile(path, contents);
            } catch (const std::exception& failure) {
                if (reportedWriteProblems.insert(failure.what()).second) {
                    journal.Line(failure.what(), qel::tools::CLinePriority::error);
                }
            }
        }
    };
    auto nextState = std::chrono::steady_clock::now();
    journal.Started();
    // Folders not read (links, others' folders) and the like: the same one
    // is found on every pass.
    std::set<std::string> reportedProblems;
    // A file that cannot be moved fails again on every pass: say so once.
    std::set<std::string> reportedFailures;
    const auto reportAll = [&] {
        for (const std::string& line : relay.TakeReports()) {
            if (reportedFailures.insert(line).second) {
                journal.Line(line, line.rfind("set aside ", 0) == 0 ? qel::tools::CLinePriority::warning
                                                                    : qel::tools::CLinePriority::error);
            }
        }
        for (const std::string& problem : spool.TakeProblems()) {
            if (reportedProblems.insert(problem).second) {
                journal.Line(problem, qel::tools::CLinePriority::error);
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
        std::string error = relay.LastError();
        if (const std::optional<std::string> refused = connectProblems.Take(); refused && error.empty() && delivered == 0) {
            error = *refused;
        }
        journal.Pass(delivered, error,
                     qel::tools::CRelayCounts{relay.Relayed(), relay.SetAside(), relay.Failed(), 0, relay.InFlight()},
                     relay.RefusedForNow());
        watchdog();
        if (tellState && std::chrono::steady_clock::now() >= nextState) {
            const auto start = std::chrono::steady_clock::now();
            writeState(true);
            const auto now = std::chrono::steady_clock::now();
            nextState = now + std::max<std::chrono::steady_clock::duration>(stateEvery, (now - start) * stateCountShare);
        }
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
    notifier.Notify("STOPPING=1");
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
    journal.Summary("relayed " + std::to_string(relay.Relayed()) + ", left " + std::to_string(left) + ", set aside " +
                    std::to_string(relay.SetAside()) + ", failed " + std::to_string(relay.Failed()) + claimed);
    if (tellState) {
        writeState(false);
    }
    qel::messaging::SetDeliveryEventHandler(nullptr);
    if (!once || stopRequested) {
        return 0;
    }
    // What other relays hold is theirs to finish: only what waits for no one
    // makes this run fall short.
    if (relay.SetAside() != 0 || relay.Failed() != 0 || !reportedProblems.empty()) {
        return exitLeftBehind;
    }
    return counts.waiting != 0 ? exitBacklog : 0;
}
