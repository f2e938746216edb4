// What vxmetrics-relay says while it runs. On a terminal: one progress line,
// kept current (counts, rate, the last error), with other lines above it.
// Without one, following the spool: a line at the start, one when the target
// comes up or goes down (with the cause), and a status line at a steady
// interval while there is work, so that a journal shows what the relay does.
// With --once and no terminal: what went wrong, and the summary at the end.
// Every line is written as PrintableText shows it. Under journald each line
// starts with its priority: <3> for a target down or a failure, <4> for what
// is set aside or refused for now, <6> for the rest.
#ifndef QEL_TOOLS_RELAYJOURNAL_H
#define QEL_TOOLS_RELAYJOURNAL_H

#include <chrono>
#include <cstdint>
#include <functional>
#include "relaystate.h"
#include <string>

namespace qel::tools {

struct CRelayCounts {
    std::uint64_t relayed = 0;
    std::uint64_t setAside = 0;
    std::uint64_t failed = 0;
    std::size_t listed = 0; // of the current listing, not yet tried
    std::size_t inFlight = 0;
};

// The priorities of syslog(3) that the relay's lines carry under journald.
enum class CLinePriority { error = 3, warning = 4, info = 6 };

// `text` with "<N>" before each of its lines when `journald`.
std::string PrioritizedLines(const std::string& text, CLinePriority priority, bool journald);

class CRelayJournal {
public:
    // `waiting` counts what waits in the spool, for the status lines. With
    // `journald` each line carries its priority. The progress line of a
    // terminal is cut to the width of the terminal on standard error.
    CRelayJournal(bool terminal, bool following, std::string spool, std::string shownTarget,
                  std::chrono::seconds statusEvery, std::function<std::uint64_t()> waiting, bool journald = false);

    void Started();
    // A line of its own: "vxmetrics-relay: TEXT".
    void Line(const std::string& text, CLinePriority priority = CLinePriority::info);
    // The summary at the end, as it is.
    void Summary(const std::string& text);
    // After each pass: `error` is why the target stopped taking messages;
    // with `refusedForNow` it answers, and refused them for now.
    void Pass(std::size_t delivered, const std::string& error, const CRelayCounts& counts,
              bool refusedForNow = false);
    // Ends the progress line, before the summary.
    void EndProgress();

    CTargetState TargetState() const { return state; }
    // Why the target went down last (empty while it never did).
    const std::string& LastError() const { return lastError; }

private:
    void Write(const std::string& line, CLinePriority priority);
    void Progress(const CRelayCounts& counts);
    double Rate(std::uint64_t relayed);

    bool terminal;
    bool following;
    std::string spool;
    std::string shownTarget;
    std::chrono::seconds statusEvery;
    std::function<std::uint64_t()> waiting;
    bool journald;
    CTargetState state = CTargetState::unknown;
    std::string lastError;
    bool progressShown = false;
    std::chrono::steady_clock::time_point nextStatus;
    std::uint64_t relayedAtStatus = 0;
    std::chrono::steady_clock::time_point rateStart;
    std::uint64_t relayedAtRateStart = 0;
    double rate = 0;
};

} // namespace qel::tools

#endif
