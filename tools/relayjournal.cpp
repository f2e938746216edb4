/*
 * Writes the relay's lines to standard error and holds the target's state and last error. Pass
 * weighs the outcome of a pass against that state, writes a line when there is news, then redraws
 * the progress line on a terminal or, when following without one, writes a status line once its
 * interval is over. The progress line has no line feed, so progressShown tells the other writers
 * to wipe it first. The relayed count given to Pass must be a running total that never falls,
 * since the rates are unsigned differences between two of its values.
 */
#include "relayjournal.h"

#include "printabletext.h"
#include "service/terminalwidth.h"

#include <unistd.h>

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

// `printable` cut to at most `columns` characters.
std::string CutToColumns(const std::string& printable, std::size_t columns)
{
    std::size_t characters = 0;
    for (std::size_t at = 0; at < printable.size(); ++at) {
        // The count goes up only at a byte that starts a character, so the cut falls just before
        // the first character too many, never inside one.
        if ((static_cast<unsigned char>(printable[at]) & 0xC0) != 0x80 && characters++ == columns) {
            return printable.substr(0, at);
        }
    }
    return printable;
}

} // namespace

// A line feed at the very end gets no prefix after it, which would start an empty line: "a\nb\n"
// at info becomes "<6>a\n<6>b\n".
std::string PrioritizedLines(const std::string& text, CLinePriority priority, bool journald)
{
    if (!journald) {
        return text;
    }
    const std::string prefix = "<" + std::to_string(static_cast<int>(priority)) + ">";
    std::string lines = prefix;
    for (std::size_t at = 0; at < text.size(); ++at) {
        lines += text[at];
        if (text[at] == '\n' && at + 1 < text.size()) {
            lines += prefix;
        }
    }
    return lines;
}

CRelayJournal::CRelayJournal(bool terminal, bool following, std::string spool, std::string shownTarget,
                             std::chrono::seconds statusEvery, std::function<std::uint64_t()> waiting, bool journald)
    : terminal(terminal), following(following), spool(std::move(spool)), shownTarget(std::move(shownTarget)),
      statusEvery(statusEvery), waiting(std::move(waiting)), journald(journald), nextStatus(std::chrono::steady_clock::now() + statusEvery),
      rateStart(std::chrono::steady_clock::now())
{
}

void CRelayJournal::Write(const std::string& line, CLinePriority priority)
{
    // Above the progress line, which the next pass draws again. The line
    // names files, folders and the target's own texts: escaped, none of them
    // can break it or steer the terminal.
    std::fprintf(stderr, "%s%s\n", progressShown ? "\r\033[K" : "",
                 PrioritizedLines(PrintableText(line), priority, journald).c_str());
    progressShown = false;
}

// Not passed through PrintableText, which would turn the line breaks of a summary into \n. What
// the text quotes must therefore be escaped by the caller.
void CRelayJournal::Summary(const std::string& text)
{
    EndProgress();
    std::fprintf(stderr, "%s\n", PrioritizedLines(text, CLinePriority::info, journald).c_str());
}

void CRelayJournal::Started()
{
    if (following && !terminal) {
        Write("vxmetrics-relay: relaying " + spool + " to " + shownTarget, CLinePriority::info);
    }
}

void CRelayJournal::Line(const std::string& text, CLinePriority priority) { Write("vxmetrics-relay: " + text, priority); }

// Gives the rate of the last finished window, and 0 until the first one ends. A window closes at
// the first call after 5 s and is divided by its true length: 60 messages in 6 s give 10.0/s.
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
    std::string line = "relayed " + std::to_string(counts.relayed) + ", in flight " + std::to_string(counts.inFlight) +
                       ", left " + std::to_string(counts.listed) + ", set aside " + std::to_string(counts.setAside) + ", failed " +
                       std::to_string(counts.failed) + ", " + RateText(Rate(counts.relayed));
    // Never cleared when the target comes back, so the last cause stays in view beside the rising
    // counts.
    if (!lastError.empty()) {
        line += "; last error: " + lastError;
    }
    // One column short of the width, so that the line never wraps (the
    // terminal's width is read again each time: it may be resized).
    const std::size_t columns = platform::TerminalColumns(STDERR_FILENO);
    // Escaped before it is cut, since an escape takes more columns than the character it stands
    // for. At 80 columns 79 characters are left, and at least one is always kept.
    std::fprintf(stderr, "\r\033[K%s", CutToColumns(PrintableText(line), columns > 1 ? columns - 1 : 1).c_str());
    progressShown = true;
}

void CRelayJournal::Pass(std::size_t delivered, const std::string& error, const CRelayCounts& counts,
                         bool refusedForNow)
{
    // Following, a cause told already (a refused connection, at once) is
    // not told again when the confirmation it held back times out.
    const bool told = following && state == CTargetState::down && !lastError.empty() &&
                      (error == lastError || (error.size() > lastError.size() &&
                                              error.compare(error.size() - lastError.size(), lastError.size(),
                                                            lastError) == 0));
    // When the cause was told, lastError keeps the short text, so the next pass is compared with
    // that and not with the longer one. With "refused" held, "not confirmed: refused" ends in it
    // and stays silent. Without following, each pass that fails writes its error.
    if (!error.empty() && !told) {
        state = CTargetState::down;
        lastError = error;
        Write(following ? "vxmetrics-relay: target " + shownTarget +
                              (refusedForNow ? " refuses messages for now: " : " is down: ") + error
                        : "vxmetrics-relay: " + error,
              refusedForNow ? CLinePriority::warning : CLinePriority::error);
    } else if (error.empty() && delivered > 0 && state != CTargetState::up) {
        // Only a delivery without an error shows that the target is up. An empty pass proves
        // nothing and leaves the state as it was.
        state = CTargetState::up;
        if (following) {
            Write("vxmetrics-relay: target " + shownTarget + " is up", CLinePriority::info);
        }
    }
    if (terminal) {
        Progress(counts);
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (following && now >= nextStatus) {
        // Asked for only when a status line is due. Without the function, the rest of the current
        // listing stands in for it.
        const std::uint64_t waitingNow = waiting ? waiting() : counts.listed;
        if (counts.relayed > relayedAtStatus || waitingNow > 0) {
            const double seconds = std::chrono::duration<double>(statusEvery).count();
            Write("vxmetrics-relay: relayed " + std::to_string(counts.relayed - relayedAtStatus) + " in the last " +
                  std::to_string(statusEvery.count()) + " s (" +
                  RateText(static_cast<double>(counts.relayed - relayedAtStatus) / seconds) + "), " +
                  std::to_string(waitingNow) + " waiting, " + std::to_string(counts.setAside) + " set aside, " +
                  std::to_string(counts.failed) + " failed",
                  CLinePriority::info);
        }
        // Done even when nothing was written, so an idle interval ends too. The next one counts
        // from now, so a pass that lasted several intervals is followed by one line and not by a
        // burst.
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
