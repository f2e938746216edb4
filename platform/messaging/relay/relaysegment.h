// A segment of the log as a relay holds it: taken with the relay's lock
// (a segment another relay holds is passed over), read from its checkpoint
// on, and its records sent or set aside in order, each one a slot until the
// checkpoint passes it.
#ifndef QEL_PLATFORM_MESSAGING_RELAYSEGMENT_H
#define QEL_PLATFORM_MESSAGING_RELAYSEGMENT_H

#include "messaging/relay/relayreports.h"
#include "messaging/spool/filespool.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

namespace qel::messaging {

// A record sent or set aside, not yet in its segment's checkpoint.
struct CRelaySlot {
    std::uint64_t end; // its end in the segment
    std::uint64_t size;
    bool done;
};

// A segment this relay holds (with the relay's lock, until it is closed).
struct CRelaySegment {
    CRelaySegment() = default;
    ~CRelaySegment();
    CRelaySegment(const CRelaySegment&) = delete;
    CRelaySegment& operator=(const CRelaySegment&) = delete;

    // What taking a listed segment came to: `segment` null when it is not
    // taken (gone, or another relay holds it); `setAside` not empty when it
    // is to be set aside for that reason, while `segment` (if any) still
    // holds it.
    struct CTaking {
        std::unique_ptr<CRelaySegment> segment;
        std::string setAside;
    };
    // Opens `entry` of `spool`, takes it with the relay's lock and opens its
    // checkpoint. Throws std::runtime_error when the file system refuses.
    static CTaking Take(CFileSpool& spool, const CSegmentEntry& entry);
    // Reads on from the checkpoint of a segment just taken.
    void StartReading(CFileSpool& spool);
    // Moves the records done without a gap from the slots to what the
    // checkpoint is to say.
    void AdvanceDone();
    // Copies `size` bytes from `offset` into bad/ with `reason` and counts
    // them done (as a slot of their own unless `slotted`), told in
    // `reports`; false (and the segment dropped) when that fails.
    bool SetAsideStretch(CFileSpool& spool, CRelayReports& reports, std::uint64_t offset, std::uint64_t size,
                         const std::string& reason, bool slotted);

    CSegmentEntry entry;
    int file = -1;
    CCheckpoint checkpoint;
    std::unique_ptr<CSegmentReader> reader;
    std::deque<CRelaySlot> slots;
    std::uint64_t firstSlot = 0; // the number of slots.front()
    // The records done without a gap, and what the checkpoint says.
    std::uint64_t doneOffset = 0;
    std::uint64_t doneRecords = 0;
    std::uint64_t writtenOffset = 0;
    // Done since the checkpoint was written, for the shared count.
    std::uint64_t released = 0;
    std::uint64_t releasedBytes = 0;
    std::size_t inFlight = 0;
    bool live = false;  // read to its tail, its writer runs
    bool ended = false; // read to its end, its writer gone
    bool drop = false;  // closed once nothing is in flight, read again from the checkpoint
};

// Moves the segment `entry` whole into bad/ with `reason`, and removes its
// checkpoint; told in `reports`.
void SetAsideSegment(CFileSpool& spool, CRelayReports& reports, const CSegmentEntry& entry, const std::string& reason);

} // namespace qel::messaging

#endif
