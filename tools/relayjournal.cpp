#include "relayjournal.h"

#include "printabletext.h"

#include <cstdio>
#include <utility>

namespace qel::tools {

namespace {

constexpr std::chrono::seconds rateWindow{5};

std::string RateText(double perSecond)
{
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.1f/s", perSecond);
    return buffer;
}

} // namespace

CRelayJournal::CRelayJournal(bool terminal, bool following, std::string spool, std::string shownTarget,
                             std::chrono::seconds statusEvery, std::function<std::uint64_t()> waiting)
    : terminal(terminal), following(following), spool(std::move(spool)), shownTarget(std::move(shownTarget)),
      statusEvery(statusEvery), waiting(std::move(waiting)), nextStatus(std::chrono::steady_clock::now() + statusEvery),
      rateStart(std::chrono::steady_clock::now())
{
}

void CRelayJournal::Write(const std::string& line)
{
    // Above the progress line, which the next pass draws again. The line
    // names files, folders and the target's own texts: escaped, none of them
    // can break it or steer the terminal.
    std::fprintf(stderr, "%s%s\n", progressShown ? "\r\033[K" : "", PrintableText(line).c_str());
    progressShown = false;
}

void CRelayJournal::Started()
{
    if (following && !terminal) {
        Write("vxmetrics-relay: relaying " + spool + " to " + shownTarget);
    }
}

void CRelayJournal::Line(const std::string& text) { Write("vxmetrics-relay: " + text); }

double CRelayJournal::Rate(std::uint64_t relayed)
{
    const auto now = std::chrono::steady_clock::now();
    const auto elapsed = now - rateStart;
    if (elapsed >= rateWindow) {
        rate = static_cast<double>(relayed - relayedAtRateStart) / std::chrono::duration<double>(elapsed).count();
        rateStart = now;
        relayedAtRateStart = relayed;
    }
    return rate;
}

void CRelayJournal::Progress(const CRelayCounts& counts)
{
    std::string line = "relayed " + std::to_string(counts.relayed) + ", left " + std::to_string(counts.listed) +
                       ", set aside " + std::to_string(counts.setAside) + ", failed " +
                       std::to_string(counts.failed) + ", " + RateText(Rate(counts.relayed));
    if (!lastError.empty()) {
        line += "; last error: " + lastError;
    }
    std::fprintf(stderr, "\r\033[K%s", PrintableText(line).c_str());
    progressShown = true;
}

void CRelayJournal::Pass(std::size_t delivered, const std::string& error, const CRelayCounts& counts,
                         bool refusedForNow)
{
    if (!error.empty() && (state != CTargetState::down || error != lastError)) {
        state = CTargetState::down;
        lastError = error;
        Write(following ? "vxmetrics-relay: target " + shownTarget +
                              (refusedForNow ? " refuses messages for now: " : " is down: ") + error
                        : "vxmetrics-relay: " + error);
    } else if (error.empty() && delivered > 0 && state != CTargetState::up) {
        state = CTargetState::up;
        if (following) {
            Write("vxmetrics-relay: target " + shownTarget + " is up");
        }
    }
    if (terminal) {
        Progress(counts);
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (following && now >= nextStatus) {
        const std::uint64_t waitingNow = waiting ? waiting() : counts.listed;
        if (counts.relayed > relayedAtStatus || waitingNow > 0) {
            const double seconds = std::chrono::duration<double>(statusEvery).count();
            Write("vxmetrics-relay: relayed " + std::to_string(counts.relayed - relayedAtStatus) + " in the last " +
                  std::to_string(statusEvery.count()) + " s (" +
                  RateText(static_cast<double>(counts.relayed - relayedAtStatus) / seconds) + "), " +
                  std::to_string(waitingNow) + " waiting, " + std::to_string(counts.setAside) + " set aside, " +
                  std::to_string(counts.failed) + " failed");
        }
        relayedAtStatus = counts.relayed;
        nextStatus = now + statusEvery;
    }
}

void CRelayJournal::EndProgress()
{
    if (progressShown) {
        std::fprintf(stderr, "\r\033[K");
        progressShown = false;
    }
}

} // namespace qel::tools
