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

#include "messaging/relay/relayimport.h"
#include "messaging/relay/relayoutcomes.h"
#include "messaging/relay/relayreports.h"
#include "messaging/relay/relaysegment.h"
#include "messaging/spool/filespool.h"
#include "messaging/transport/transport.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>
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
    bool ImportBusy() const { return import.Busy(); }

    std::uint64_t Relayed() const { return relayed; }
    // Messages moved to bad/.
    std::uint64_t SetAside() const { return reports.SetAsideCount(); }
    // File operations the file system refused (a checkpoint not written, a
    // file not imported...); what they concern stays where it was.
    std::uint64_t Failed() const { return reports.FailedCount(); }
    // Why the target stopped taking messages in the last pass, or empty.
    const std::string& LastError() const { return lastError; }
    // Whether it stopped since it refused messages for now (a full queue):
    // it answers, and the messages went back to the spool for a later pass.
    bool RefusedForNow() const { return refusedForNow; }
    // One line for each message set aside and each file operation that
    // failed since the last call.
    std::vector<std::string> TakeReports() { return reports.Take(); }

private:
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

    // Lists the log and takes the segments no relay holds.
    void ListLog();
    void TakeSegment(const CSegmentEntry& entry);
    // Reads and sends (or sets aside) the next record of the oldest segment
    // that has one; false when none has.
    bool SendFromSegments();
    bool SendRecord(CRelaySegment& segment, CSegmentItem& item);
    // Moves the done prefix on, writes checkpoints, removes segments done.
    void SettleSegments();
    void DropSegments();
    CFileSpool& spool;
    // Before the target, which calls it until it is shut down: destroyed
    // after it.
    CRelayOutcomes outcomes;
    std::shared_ptr<CTransport> target; // null once given up on, until the next pass
    CMakeTarget makeTarget;
    CDocumentDefect documentDefect;
    std::chrono::milliseconds confirmTimeout;
    std::size_t window;
    std::vector<CRelayOutcomes::COutcome> taken; // kept for its capacity
    // By tag; tags grow with each send, so the first is the oldest.
    std::map<std::uint64_t, CInFlight> inFlight;
    std::uint64_t nextTag = 0;
    std::uint64_t relayed = 0;
    std::string lastError;
    bool refusedForNow = false;
    CRelayReports reports;
    std::map<CSegmentKey, std::unique_ptr<CRelaySegment>> segments;
    bool listedMore = false; // the last listing found more segments than were taken
    bool following = false;
    std::function<void()> beforeListing;
    CRelayImport import;
};

} // namespace qel::messaging

#endif
