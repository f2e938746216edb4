// What vxmetrics-relay says while it runs. On a terminal: one progress line,
// kept current (counts, rate, the last error), with other lines above it.
// Without one, following the spool: a line at the start, one when the target
// comes up or goes down (with the cause), and a status line at a steady
// interval while there is work, so that a journal shows what the relay does.
// With --once and no terminal: what went wrong, and the summary at the end.
// Every line is written as PrintableText shows it.
#ifndef QEL_TOOLS_RELAYJOURNAL_H
#define QEL_TOOLS_RELAYJOURNAL_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace qel::tools {

struct CRelayCounts {
    std::uint64_t relayed = 0;
    std::uint64_t setAside = 0;
    std::uint64_t failed = 0;
    std::size_t listed = 0; // of the current listing, not yet tried
};

class CRelayJournal {
public:
    // `waiting` counts what waits in the spool, for the status lines.
    CRelayJournal(bool terminal, bool following, std::string spool, std::string shownTarget,
                  std::chrono::seconds statusEvery, std::function<std::uint64_t()> waiting);

    void Started();
    // A line of its own: "vxmetrics-relay: TEXT".
    void Line(const std::string& text);
    // After each pass: `error` is why the target stopped taking messages;
    // with `refusedForNow` it answers, and refused them for now.
    void Pass(std::size_t delivered, const std::string& error, const CRelayCounts& counts,
              bool refusedForNow = false);
    // Ends the progress line, before the summary.
    void EndProgress();

private:
    enum class CTargetState { unknown, up, down };

    void Write(const std::string& line);
    void Progress(const CRelayCounts& counts);
    double Rate(std::uint64_t relayed);

    bool terminal;
    bool following;
    std::string spool;
    std::string shownTarget;
    std::chrono::seconds statusEvery;
    std::function<std::uint64_t()> waiting;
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
