// vxmetrics-relay: delivers a file spool to another transport.
#include "messaging/filetransport.h"
#include "messaging/transportregistry.h"
#include "messaging/transporturl.h"
#include "spoolrelay.h"

#include <CLI/CLI.hpp>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <thread>

namespace {

constexpr int exitUsage = 2;
constexpr int exitLeftBehind = 3;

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

} // namespace

int main(int argc, char** argv)
{
    std::string spoolFolder;
    std::string targetUrl;
    bool once = false;
    std::size_t batchSize = 100;
    unsigned pollMs = 500;
    unsigned confirmMs = 10000;
    unsigned reclaimAfter = 600;

    CLI::App app{"Delivers the messages of a file spool to another transport, oldest first.", "vxmetrics-relay"};
    app.footer("Example:\n  vxmetrics-relay --spool ~/.local/state/vxmetrics/spool --to mqtt://broker:1883 --once\n"
               "Exit status: 0 done (or stopped by SIGINT/SIGTERM); 2 usage error; 3 with --once, messages\n"
               "were left in the spool because the target did not take them.");
    app.add_option("--spool", spoolFolder, "spool folder to deliver from")->required();
    app.add_option("--to", targetUrl, "transport url to deliver to (mqtt://..., stdout:, file:DIR)")->required();
    app.add_flag("--once", once, "deliver what is waiting now, then stop; else follow the spool");
    app.add_option("--batch", batchSize, "messages claimed per pass")->check(CLI::Range(1, 100000));
    app.add_option("--poll-ms", pollMs, "pause between looks at an empty spool")->check(CLI::Range(10, 60000));
    app.add_option("--confirm-ms", confirmMs, "how long the target may take to confirm a batch");
    app.add_option("--reclaim-after", reclaimAfter,
                   "seconds after which a message claimed by a relay that died goes back to the spool");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int status = app.exit(e);
        return status == 0 ? 0 : exitUsage;
    }

    std::shared_ptr<qel::messaging::CTransport> target;
    std::unique_ptr<qel::messaging::CFileSpool> spool;
    try {
        target = qel::messaging::MakeTransport(targetUrl);
        spool = std::make_unique<qel::messaging::CFileSpool>(
            qel::messaging::MakeFileSpool(qel::messaging::ParseTransportUrl("file:" + spoolFolder)));
    } catch (const std::exception& e) {
        std::cerr << "vxmetrics-relay: " << e.what() << "\n";
        return exitUsage;
    }
    InstallStopHandlers();

    qel::tools::CSpoolRelay relay(*spool, target, std::chrono::milliseconds(confirmMs), batchSize);
    const bool terminal = isatty(STDERR_FILENO) != 0;
    std::string reportedError;
    std::size_t left = 0;
    auto nextReclaim = std::chrono::steady_clock::now();
    while (!stopRequested) {
        if (std::chrono::steady_clock::now() >= nextReclaim) {
            spool->ReclaimStale(std::chrono::seconds(reclaimAfter));
            nextReclaim = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        }
        const std::size_t delivered = relay.RelayBatch();
        left = relay.Listed();
        if (terminal) {
            std::fprintf(stderr, "\rrelayed %llu, left %zu, failed %llu   ",
                         static_cast<unsigned long long>(relay.Relayed()), left,
                         static_cast<unsigned long long>(relay.Unreadable()));
        }
        if (!relay.LastError().empty() && relay.LastError() != reportedError) {
            std::fprintf(stderr, "%svxmetrics-relay: %s\n", terminal ? "\n" : "", relay.LastError().c_str());
            reportedError = relay.LastError();
        }
        // With --once: stop when a fresh listing found nothing left to try,
        // or when the target refused.
        if (once && delivered == 0 && (left == 0 || !relay.LastError().empty())) {
            break;
        }
        if (delivered == 0) {
            Pause(std::chrono::milliseconds(pollMs));
        }
    }
    target->Shutdown(std::chrono::milliseconds(confirmMs));
    left = spool->ListWaiting().size();
    std::fprintf(stderr, "%srelayed %llu, left %zu, failed %llu\n", terminal ? "\r" : "",
                 static_cast<unsigned long long>(relay.Relayed()), left,
                 static_cast<unsigned long long>(relay.Unreadable()));
    return once && left > 0 && !stopRequested ? exitLeftBehind : 0;
}
