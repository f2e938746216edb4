// The segments of a spool's log, for the tools that only look at it
// (vxmetrics-spool status, show, verify): every destination's log/ folder
// found through the spool's one walk, each segment with where its relay got
// to (its checkpoint). Writes and makes nothing.
#ifndef QEL_TOOLS_LOGSEGMENTS_H
#define QEL_TOOLS_LOGSEGMENTS_H

#include "messaging/spool/spoolfolders.h"

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qel::tools {

struct CLogSegment {
    std::string destination; // relative to the spool
    std::string name;        // "<stem>.seg"
    std::string stem;
    std::string shown;       // the whole path, for texts
    std::shared_ptr<messaging::CFolder> log; // the destination's log/ folder
};

struct CLogListing {
    std::vector<CLogSegment> segments; // oldest first, across destinations
    // Files of log/ that are neither a segment nor a checkpoint: what the
    // relay sets aside, with its reason.
    struct CForeign {
        std::string destination;
        std::string name;
        std::string reason;
    };
    std::vector<CForeign> foreign;
    std::vector<std::string> problems; // log folders that could not be kept open
};

// The log of the spool whose root is open as `root`, shown as `folder`.
CLogListing ListLog(int root, const std::string& folder);

// When the segment of stem `stem` was opened (its name's nanoseconds), in
// whole seconds.
std::optional<std::time_t> SegmentOpeningTime(const std::string& stem);

// The checkpoint of `segment`: the bytes done, 0 when there is none (or it
// cannot be read, then named in `problems`).
std::uint64_t CheckpointOffset(const CLogSegment& segment, std::vector<std::string>& problems);

} // namespace qel::tools

#endif
