// What a segment still holds against the spool's bounds, for the walks that
// count the spool: the records after its checkpoint, found by skipping from
// header to header (the bodies are not read).
#ifndef QEL_PLATFORM_MESSAGING_SPOOL_SEGMENTMEASURE_H
#define QEL_PLATFORM_MESSAGING_SPOOL_SEGMENTMEASURE_H

#include <cstdint>
#include <string>
#include <utility>

namespace qel::messaging {

// Records and their frame bytes in the segment `name` of the open folder
// `log`, after its checkpoint (<stem>.pos beside it), up to the first
// header that is torn, damaged or runs past the end. Nothing for a file
// that is not a private regular file of this user linked once, or cannot be
// read.
std::pair<std::uint64_t, std::uint64_t> MeasureSegment(int log, const std::string& name);

} // namespace qel::messaging

#endif
