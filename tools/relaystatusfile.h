// The relay's status file (--status-file) read back, for vxmetrics-spool
// status: the flat JSON object RelayStatusJson writes.
#ifndef QEL_TOOLS_RELAYSTATUSFILE_H
#define QEL_TOOLS_RELAYSTATUSFILE_H

#include "relaystate.h"

#include <ctime>
#include <optional>
#include <ostream>
#include <string>

namespace qel::tools {

// Where the units have the relay write it for the default spool: beside
// that spool, "relay-status.json" in its parent folder (empty when there is
// no default spool).
std::string DefaultRelayStatusFile();

// The state in `path`; nothing when there is no such file. Throws
// std::runtime_error for a file that is not a relay's status.
std::optional<CRelayState> ReadRelayStatusFile(const std::string& path);

// One line: "relay: target up, relayed N, ..., written N s ago".
void WriteRelayStatusLine(std::ostream& out, const CRelayState& state, std::time_t now);

} // namespace qel::tools

#endif
