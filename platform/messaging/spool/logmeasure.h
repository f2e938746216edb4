// What waits in a destination's log/ folder, measured without reading a
// record's body: per segment, the records and bytes after its checkpoint,
// found by hopping from header to header. For the shared count's walks and
// for vxmetrics-spool status.
#ifndef QEL_PLATFORM_MESSAGING_SPOOL_LOGMEASURE_H
#define QEL_PLATFORM_MESSAGING_SPOOL_LOGMEASURE_H

#include "messaging/spoolwalk.h"

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace qel::messaging {

struct CLogFigures {
    std::uint64_t records = 0; // not yet done by a relay
    std::uint64_t bytes = 0;
    std::uint64_t segments = 0; // holding records not yet done
    std::optional<std::time_t> oldest; // when the oldest such segment was opened
};

// Measures the segments among `entries` of the log folder `folder` (shown
// as `shown` in problems). A segment that cannot be opened or is refused
// is left out and named in `problems`.
CLogFigures MeasureLog(int folder, const std::vector<CFolderEntry>& entries, const std::string& shown,
                       std::vector<std::string>& problems);

// When the segment of stem `stem` was opened (its name's nanoseconds), in
// whole seconds.
std::optional<std::time_t> SegmentOpeningTime(const std::string& stem);

} // namespace qel::messaging

#endif
