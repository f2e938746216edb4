// What a spool holds, destination by destination, for vxmetrics-spool status:
// read through the spool's one walk, and written as a table or as JSON.
#ifndef QEL_TOOLS_SPOOLSTATUS_H
#define QEL_TOOLS_SPOOLSTATUS_H

#include "messaging/filespool.h"

#include <ctime>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace qel::tools {

struct CSpoolStatus {
    std::string folder;
    bool exists = false; // false: the folder was never made
    std::map<std::string, messaging::CSpoolCounts> destinations;
    messaging::CSpoolCounts total;
    // What the walk could not look at: folders it does not trust, links,
    // files outside the message folders.
    std::vector<std::string> problems;
};

// Reads everything but the messages themselves; writes nothing. Throws
// messaging::CSpoolRefusal for a folder that is not a spool.
CSpoolStatus ReadSpoolStatus(messaging::CFileSpool& spool);

// Ages are counted up to `now`.
void WriteStatusTable(std::ostream& out, const CSpoolStatus& status, std::time_t now);
void WriteStatusJson(std::ostream& out, const CSpoolStatus& status, std::time_t now);

} // namespace qel::tools

#endif
