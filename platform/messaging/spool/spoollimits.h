// The bounds of a file spool, and how it writes its segments.
#ifndef QEL_PLATFORM_MESSAGING_SPOOLLIMITS_H
#define QEL_PLATFORM_MESSAGING_SPOOLLIMITS_H

#include <chrono>
#include <cstdint>

namespace qel::messaging {

struct CSpoolLimits {
    std::uint64_t maxFiles = 100000; // messages
    std::uint64_t maxBytes = std::uint64_t{1} << 30;
    bool fsync = false; // make each stored message survive power loss
    // A segment is closed once it holds this many bytes, or is this old
    // (checked at the next store).
    std::uint64_t segmentBytes = std::uint64_t{16} << 20;
    std::chrono::nanoseconds segmentAge = std::chrono::seconds(10);
};

} // namespace qel::messaging

#endif
