// What a spool holds, destination by destination, for vxmetrics-spool status:
// the old layout's files through the spool's one walk, the log from its
// segments' sizes and checkpoints, the whole from the shared count; written
// as a table or as JSON.
#ifndef QEL_TOOLS_SPOOLSTATUS_H
#define QEL_TOOLS_SPOOLSTATUS_H

#include "messaging/spool/filespool.h"
#include "messaging/spool/spoolcount.h"

#include <ctime>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace qel::tools {

// One destination (or all): waiting counts the log's records after their
// checkpoints and the old layout's files in new/ together.
struct CDestinationStatus : messaging::CSpoolCounts {
    std::uint64_t inLog = 0; // records in log/ not yet done by a relay
    std::uint64_t inLogBytes = 0;
    std::uint64_t segments = 0; // segments holding them
    std::uint64_t oldFiles = 0; // files of the old layout in new/ and cur/, not yet imported
};

struct CSpoolStatus {
    std::string folder;
    bool exists = false; // false: the folder was never made
    std::map<std::string, CDestinationStatus> destinations;
    CDestinationStatus total;
    // The shared count (messages and bytes against the bounds); nothing when
    // there is none that can be trusted.
    std::optional<messaging::CSpoolFigures> counted;
    // What the walk could not look at: folders it does not trust, links,
    // files outside the message folders, segments a relay would set aside.
    std::vector<std::string> problems;
};

// Reads everything but the messages themselves (a segment's records are
// counted by hopping from header to header only where the shared count
// cannot tell); writes nothing. Throws messaging::CSpoolRefusal for a folder
// that is not a spool.
CSpoolStatus ReadSpoolStatus(messaging::CFileSpool& spool);

// Ages are counted up to `now`.
void WriteStatusTable(std::ostream& out, const CSpoolStatus& status, std::time_t now);
void WriteStatusJson(std::ostream& out, const CSpoolStatus& status, std::time_t now);

} // namespace qel::tools

#endif
