// Moves messages from a file spool to another transport, oldest first.
//
// The log: each segment is taken with the relay's lock (a segment another
// relay holds is passed over), read from its checkpoint on, and its records
// sent; after each batch of confirmations the checkpoint is moved to the end
// of the records confirmed without a gap, so that a relay that dies sends
// again only what was in flight. A segment whose writer is gone is removed
// once its checkpoint reaches its end; one whose writer still runs is
// followed at its tail. Damage is copied into bad/ with its reason and the
// records after it go on.
//
// Files of the old layout (new/ and cur/) are imported into the log before
// each listing (legacyimport.h), by one relay of the spool at a time, and
// sent from there like any record: a relay holds nothing of the old layout
// that would outlive it.
//
// Up to a window of messages are in flight at once, filled again as
// confirmations come, so that the relay never waits for a whole batch. A
// message that can never be delivered as it is (one the document check given
// finds wrong, or one the target refuses outright or for good) is set aside
// in bad/ so that it holds back nothing behind it.
#ifndef QEL_PLATFORM_MESSAGING_SPOOLRELAY_H
#define QEL_PLATFORM_MESSAGING_SPOOLRELAY_H

#include "messaging/spool/filespool.h"
#include "messaging/transport/transport.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qel::messaging {

class CSpoolRelay {
public:
    using CMakeTarget = std::function<std::shared_ptr<CTransport>()>;
    // What is wrong with a message's contents, such that it can never be
    // delivered as it is; empty when nothing is.
    using CDocumentDefect = std::function<std::string(std::u16string_view contents)>;

    // Relays to `target`. A target that did not confirm in time is shut down
    // (so that it sends nothing more) and one from `makeTarget` takes its
    // place at the next pass. `window` bounds the messages sent and not yet
    // confirmed; `confirmTimeout` is how long a message may wait for its
    // confirmation before every unconfirmed one is given back to the spool.
    // A record or old file whose contents `documentDefect` finds wrong is set
    // aside with its reason rather than sent (an empty one finds nothing).
    CSpoolRelay(CFileSpool& spool, std::shared_ptr<CTransport> target, CMakeTarget makeTarget,
                std::chrono::milliseconds confirmTimeout, std::size_t window, CDocumentDefect documentDefect);
    // Gives back what is still unconfirmed, as Finish does without waiting.
    ~CSpoolRelay();
    CSpoolRelay(const CSpoolRelay&) = delete;
    CSpoolRelay& operator=(const CSpoolRelay&) = delete;

    // Relays for about `duration` and returns how many messages were
    // delivered meanwhile. Messages in flight stay so across passes. A pass
    // ends early when the spool as listed is done and nothing is in flight,
    // or when the target stopped taking messages: then what it holds
    // unconfirmed goes back to the spool for a later pass. Each listing first
    // imports the old layout's files into the log; the first listing, and one
    // a minute after, also recounts the spool's shared count.
    std::size_t Relay(std::chrono::milliseconds duration);

    // Waits up to the confirm timeout for the messages in flight, then shuts
    // the target down and gives back to the spool what it did not confirm.
    void Finish();

    // While following, a pass lasts its whole duration: the tails of live
    // segments are looked at every few milliseconds, and log folders for new
    // segments, so that a metric leaves soon after it is stored.
    void Follow(bool follow) { following = follow; }
    // Called before each listing of the spool, after the old layout's files
    // are imported.
    void BeforeListing(std::function<void()> hook) { beforeListing = std::move(hook); }

    // Messages sent and not yet confirmed or refused.
    std::size_t InFlight() const { return inFlight.size(); }

    // Whether another relay was importing the old layout's files at the last
    // look: what it imports is not in the log yet.
    bool ImportBusy() const { return importBusy; }

    std::uint64_t Relayed() const { return relayed; }
    // Messages moved to bad/.
    std::uint64_t SetAside() const { return setAside; }
    // File operations the file system refused (a checkpoint not written, a
    // file not imported...); what they concern stays where it was.
    std::uint64_t Failed() const { return failed; }
    // Why the target stopped taking messages in the last pass, or empty.
    const std::string& LastError() const { return lastError; }
    // Whether it stopped since it refused messages for now (a full queue):
    // it answers, and the messages went back to the spool for a later pass.
    bool RefusedForNow() const { return refusedForNow; }
    // One line for each message set aside and each file operation that
    // failed since the last call.
    std::vector<std::string> TakeReports();

private:
    // What the target tells of the messages in flight, from its own threads
    // or from within a send; the relay's thread acts on it.
    class COutcomes final : public CDeliveryWatcher {
    public:
        enum class CKind { delivered, refusedForGood, deferred };
        struct COutcome {
            std::uint64_t tag;
            CKind kind;
            std::string reason; // of a refusal
        };

        void Delivered(std::uint64_t tag) override;
        void RefusedForGood(std::uint64_t tag, const std::string& reason) override;
        // A message refused for now waits best in the spool, for a later
        // pass: the target gives it back at once.
        bool TakesBackDeferred() const override { return true; }
        void Deferred(std::uint64_t tag, const std::string& reason) override;
        // Swaps what was told since into `outcomes` (emptied first),
        // waiting up to `until` while fewer than `enough` came: one wake-up
        // for a batch of confirmations rather than one for each.
        void Take(std::vector<COutcome>& outcomes, std::chrono::steady_clock::time_point until,
                  std::size_t enough = 1);

    private:
        void Add(COutcome outcome);

        std::mutex mutex;
        std::condition_variable told;
        std::vector<COutcome> pending;
        std::size_t wanted = 0; // while the relay's thread waits in Take: how many it waits for
    };

    // A record sent or set aside, not yet in its segment's checkpoint.
    struct CSlot {
        std::uint64_t end; // its end in the segment
        std::uint64_t size;
        bool done;
    };
    // A segment this relay holds (with the relay's lock, until it is
    // closed).
    struct CRelaySegment {
        CRelaySegment() = default;
        ~CRelaySegment();
        CRelaySegment(const CRelaySegment&) = delete;
        CRelaySegment& operator=(const CRelaySegment&) = delete;
        CSegmentEntry entry;
        int file = -1;
        CCheckpoint checkpoint;
        std::unique_ptr<CSegmentReader> reader;
        std::deque<CSlot> slots;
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
    using CSegmentKey = std::pair<std::string, std::string>; // stem, destination: oldest first

    struct CInFlight {
        std::chrono::steady_clock::time_point sent;
        CRelaySegment* segment = nullptr; // a record of it
        std::uint64_t slot = 0;
    };

    // Acts on what the target told, waiting up to `until` for news (for
    // `enough` of it).
    void TakeOutcomes(std::chrono::steady_clock::time_point until, std::size_t enough = 1);
    // Shuts the target down; what it holds unconfirmed is read again from
    // the checkpoints.
    void GiveBack();
    void ReportFailure(const std::string& what);

    // Brings the old layout's files into the log (when no other relay is at
    // it), sets the shared count true now and then.
    void ImportLegacy();
    // Lists the log and takes the segments no relay holds.
    void ListLog();
    void TakeSegment(const CSegmentEntry& entry);
    void SetAsideSegment(const CSegmentEntry& entry, const std::string& reason);
    // Reads and sends (or sets aside) the next record of the oldest segment
    // that has one; false when none has.
    bool SendFromSegments();
    bool SendRecord(CRelaySegment& segment, CSegmentItem& item);
    // Copies a stretch of `segment` into bad/ and counts it done; false
    // (and the segment dropped) when that fails.
    bool SetAsideStretch(CRelaySegment& segment, std::uint64_t offset, std::uint64_t size, const std::string& reason,
                         bool slotted);
    // Moves the done prefix on, writes checkpoints, removes segments done.
    void SettleSegments();
    void DropSegments();
    CFileSpool& spool;
    // Before the target, which calls it until it is shut down: destroyed
    // after it.
    COutcomes outcomes;
    std::shared_ptr<CTransport> target; // null once given up on, until the next pass
    CMakeTarget makeTarget;
    CDocumentDefect documentDefect;
    std::chrono::milliseconds confirmTimeout;
    std::size_t window;
    std::vector<COutcomes::COutcome> taken; // kept for its capacity
    // By tag; tags grow with each send, so the first is the oldest.
    std::map<std::uint64_t, CInFlight> inFlight;
    std::uint64_t nextTag = 0;
    std::uint64_t relayed = 0;
    std::uint64_t setAside = 0;
    std::uint64_t failed = 0;
    std::string lastError;
    bool refusedForNow = false;
    std::vector<std::string> reports;
    std::map<CSegmentKey, std::unique_ptr<CRelaySegment>> segments;
    bool listedMore = false; // the last listing found more segments than were taken
    bool following = false;
    std::function<void()> beforeListing;
    std::optional<std::chrono::steady_clock::time_point> lastImport;
    bool passStart = false; // the next listing is the first of a pass: it imports whatever the time
    std::set<std::string> importProblems; // reported once
    bool importBusy = false;

};

} // namespace qel::messaging

#endif
