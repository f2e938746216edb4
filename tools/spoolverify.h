// vxmetrics-spool verify: checks every record of a spool's log after its
// checkpoint, every segment and every file of the old layout, and tells
// what a relay would set aside (the reason, the file, the offset), moving,
// removing and writing nothing.
#ifndef QEL_TOOLS_SPOOLVERIFY_H
#define QEL_TOOLS_SPOOLVERIFY_H

#include "messaging/spool/filespool.h"

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace qel::tools {

struct CVerifyFinding {
    std::string destination;
    std::string file; // below the destination: "log/<stem>.seg", "new/<name>"...
    std::optional<std::uint64_t> offset; // a damaged stretch of a segment
    std::uint64_t size = 0;             // its bytes
    std::string reason;
};

struct CVerifyReport {
    std::string folder;
    bool exists = false;
    std::uint64_t records = 0;  // whole records checked
    std::uint64_t segments = 0; // segments read
    std::uint64_t files = 0;    // files of the old layout checked
    std::vector<CVerifyFinding> findings; // what a relay would set aside
    std::vector<std::string> problems;    // what could not be looked at
};

// Throws messaging::CSpoolRefusal for a folder that is not a spool.
CVerifyReport VerifySpool(messaging::CFileSpool& spool);

void WriteVerifyText(std::ostream& out, const CVerifyReport& report);
void WriteVerifyJson(std::ostream& out, const CVerifyReport& report);

} // namespace qel::tools

#endif
