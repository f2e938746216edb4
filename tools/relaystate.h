// What the relay tells of itself for others to read without a port: a JSON
// status file, the Prometheus text format (for node_exporter's textfile
// collector), and the one-line STATUS= of the service manager.
#ifndef QEL_TOOLS_RELAYSTATE_H
#define QEL_TOOLS_RELAYSTATE_H

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

namespace qel::tools {

enum class CTargetState { unknown, up, down };

struct CRelayState {
    std::string spool;
    std::string target; // the url as it may be shown: no password
    bool running = true; // false in what is written at the end
    std::uint64_t relayed = 0;
    std::uint64_t waiting = 0;      // records and old files no other relay holds, in flight ones included
    std::uint64_t inFlight = 0;     // sent, not yet confirmed
    std::uint64_t claimed = 0;      // old files in cur/, and records of segments other relays hold
    std::uint64_t failed = 0;
    std::uint64_t setAside = 0;
    CTargetState targetState = CTargetState::unknown;
    std::string lastError; // shown as PrintableText shows it
    std::optional<std::time_t> oldestWaiting;
    std::time_t updated = 0;
};

const char* TargetStateName(CTargetState state);
std::string RelayStatusJson(const CRelayState& state);
std::string RelayMetricsText(const CRelayState& state);
// "relayed N, waiting N, in flight N, ...; target up".
std::string RelayStatusLine(const CRelayState& state);

} // namespace qel::tools

#endif
