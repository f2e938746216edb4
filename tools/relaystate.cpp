/*
 * Turns one CRelayState, a snapshot, into JSON, Prometheus text and a short status line. The
 * functions keep nothing and read no clock, so texts made from the same state agree with each
 * other. JSON and metrics share OldestAge and differ in how they show that nothing waits: null in
 * the one, 0 in the other.
 */
#include "relaystate.h"

#include "jsontext.h"

#include <utility>
#include <vector>

namespace qel::tools {

namespace {

std::string Number(std::uint64_t value) { return std::to_string(value); }

// The age at the time of the snapshot, not now: updated 1000 and oldest 940 give 60. A time later
// than `updated` gives 0 instead of a negative age, and a leftover oldestWaiting is ignored when
// nothing waits.
std::optional<std::int64_t> OldestAge(const CRelayState& state)
{
    if (!state.oldestWaiting || state.waiting == 0) {
        return std::nullopt;
    }
    const std::int64_t age = static_cast<std::int64_t>(state.updated) - static_cast<std::int64_t>(*state.oldestWaiting);
    return age < 0 ? 0 : age;
}

} // namespace

// ReadRelayStatusFile compares with these words, so a changed one would be read back as unknown.
const char* TargetStateName(CTargetState state)
{
    switch (state) {
    case CTargetState::up:
        return "up";
    case CTargetState::down:
        return "down";
    case CTargetState::unknown:
        break;
    }
    return "unknown";
}

// ReadRelayStatusFile looks for these member names and reads only a flat object with whole
// numbers. A nested member or a fraction added here would make it refuse the whole file.
std::string RelayStatusJson(const CRelayState& state)
{
    const std::optional<std::int64_t> age = OldestAge(state);
    return "{\"spool\":" + JsonString(state.spool) + ",\"target\":" + JsonString(state.target) +
           ",\"running\":" + (state.running ? "true" : "false") + ",\"updated\":" + std::to_string(state.updated) +
           ",\"relayed\":" + Number(state.relayed) + ",\"waiting\":" + Number(state.waiting) +
           ",\"inFlight\":" + Number(state.inFlight) + ",\"claimed\":" + Number(state.claimed) +
           ",\"failed\":" + Number(state.failed) + ",\"setAside\":" + Number(state.setAside) +
           ",\"targetState\":\"" + TargetStateName(state.targetState) + "\",\"lastError\":" +
           (state.lastError.empty() ? std::string("null") : JsonString(state.lastError)) +
           ",\"oldestWaitingAgeSeconds\":" + (age ? std::to_string(*age) : std::string("null")) + "}\n";
}

std::string RelayMetricsText(const CRelayState& state)
{
    struct CFamily {
        const char* name;
        const char* type;
        const char* help;
        std::string value;
    };
    const std::optional<std::int64_t> age = OldestAge(state);
    // The counters start again from 0 with each relay, which Prometheus takes as a reset. The help
    // texts are written unescaped, so they must hold no backslash or line break.
    const std::vector<CFamily> families = {
        {"vxmetrics_relay_relayed_total", "counter", "Messages the target confirmed since the relay started.",
         Number(state.relayed)},
        {"vxmetrics_relay_set_aside_total", "counter", "Messages moved to bad/ since the relay started.",
         Number(state.setAside)},
        {"vxmetrics_relay_failed_total", "counter",
         "File operations the file system refused since the relay started.", Number(state.failed)},
        {"vxmetrics_relay_waiting", "gauge", "Messages waiting in the spool, those in flight included.",
         Number(state.waiting)},
        {"vxmetrics_relay_in_flight", "gauge", "Messages sent and not yet confirmed.", Number(state.inFlight)},
        {"vxmetrics_relay_claimed", "gauge", "Messages other relays hold, or old files in cur/.",
         Number(state.claimed)},
        {"vxmetrics_relay_target_up", "gauge", "1 while the target takes messages, 0 while it is down or not yet tried.",
         state.targetState == CTargetState::up ? "1" : "0"},
        {"vxmetrics_relay_oldest_waiting_age_seconds", "gauge",
         "Age of the oldest waiting message (0 when none waits).", age ? std::to_string(*age) : "0"},
        {"vxmetrics_relay_last_update_timestamp_seconds", "gauge", "When the relay wrote these figures.",
         std::to_string(state.updated)},
    };
    std::string text;
    for (const CFamily& family : families) {
        // Each family gives its HELP line, its TYPE line and one sample such as
        // "vxmetrics_relay_waiting 12". The last line also ends with a line feed, as the format
        // requires.
        text += std::string("# HELP ") + family.name + " " + family.help + "\n# TYPE " + family.name + " " +
                family.type + "\n" + family.name + " " + family.value + "\n";
    }
    return text;
}

std::string RelayStatusLine(const CRelayState& state)
{
    std::string line = "relayed " + Number(state.relayed) + ", waiting " + Number(state.waiting) + ", in flight " +
                       Number(state.inFlight) + ", set aside " + Number(state.setAside) + ", failed " +
                       Number(state.failed) + "; target " + TargetStateName(state.targetState);
    // The error is added only while the target is down. WriteRelayStatusLine counts on this and
    // adds it itself in the other states, so that it shows once.
    if (state.targetState == CTargetState::down && !state.lastError.empty()) {
        line += ": " + state.lastError;
    }
    return line;
}

} // namespace qel::tools
