#include "messaging/relay/spoolrelay.h"

#include "messaging/spool/segmentfiles.h"
#include "messaging/transport/deliveryevents.h"
#include "textconversion.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

namespace qel::messaging {

namespace {

using Clock = std::chrono::steady_clock;

// While following: how often the tails of live segments are read again, and
// the log folders looked at when no segment is live.
constexpr std::chrono::milliseconds tailPoll{2};
constexpr std::chrono::milliseconds folderPoll{20};
// The most segments held open at once (a descriptor and a buffer each);
// the others are taken as these are done.
constexpr std::size_t maxHeldSegments = 128;

} // namespace

CSpoolRelay::CSpoolRelay(CFileSpool& spool, std::shared_ptr<CTransport> target, CMakeTarget makeTarget,
                         std::chrono::milliseconds confirmTimeout, std::size_t window, CDocumentDefect documentDefect)
    : spool(spool), target(std::move(target)), makeTarget(std::move(makeTarget)),
      documentDefect(std::move(documentDefect)), confirmTimeout(confirmTimeout),
      window(std::max<std::size_t>(window, 1)),
      import(spool,
             [this](const SentMessage& message) {
                 return this->documentDefect ? this->documentDefect(message.contents) : std::string();
             })
{
}

CSpoolRelay::~CSpoolRelay() { GiveBack(); }

void CSpoolRelay::TakeOutcomes(Clock::time_point until, std::size_t enough)
{
    outcomes.Take(taken, until, enough);
    for (CRelayOutcomes::COutcome& outcome : taken) {
        const auto found = inFlight.find(outcome.tag);
        if (found == inFlight.end()) {
            continue; // given back already
        }
        CRelaySegment* segment = found->second.segment;
        CRelaySlot& slot = segment->slots[static_cast<std::size_t>(found->second.slot - segment->firstSlot)];
        inFlight.erase(found);
        --segment->inFlight;
        if (outcome.kind == CRelayOutcomes::CKind::delivered) {
            slot.done = true;
            ++relayed;
        } else if (outcome.kind == CRelayOutcomes::CKind::refusedForGood) {
            slot.done = segment->SetAsideStretch(
                spool, reports, slot.end - slot.size, slot.size,
                "the target refused it: " + (outcome.reason.empty() ? std::string("for good") : outcome.reason), true);
        } else {
            // Refused for now: read again from the checkpoint later.
            lastError = outcome.reason;
            refusedForNow = true;
            segment->drop = true;
        }
    }
    if (!taken.empty() || !segments.empty()) {
        SettleSegments();
    }
}

void CSpoolRelay::SettleSegments()
{
    for (auto at = segments.begin(); at != segments.end();) {
        CRelaySegment& segment = *at->second;
        segment.AdvanceDone();
        // Written with each batch of confirmations that moves it on (one
        // write of 32 bytes for all that came together): a relay that dies
        // sends again only what it had in flight.
        if (segment.doneOffset != segment.writtenOffset) {
            try {
                spool.MarkDone(segment.checkpoint, segment.doneOffset, segment.doneRecords, segment.released,
                               segment.releasedBytes);
                segment.writtenOffset = segment.doneOffset;
                segment.released = 0;
                segment.releasedBytes = 0;
            } catch (const std::exception& failure) {
                // Sent again by the next relay: a repeat, never a loss.
                reports.Failed(failure.what());
                segment.drop = true;
            }
        }
        bool close = segment.drop && segment.inFlight == 0;
        if (!segment.drop && segment.ended && segment.slots.empty() && segment.inFlight == 0 &&
            segment.writtenOffset == segment.reader->Offset()) {
            try {
                spool.RemoveSegment(segment.entry);
            } catch (const std::exception& failure) {
                reports.Failed(failure.what());
            }
            close = true;
        }
        at = close ? segments.erase(at) : std::next(at);
    }
}

void CSpoolRelay::DropSegments()
{
    for (auto& [key, segment] : segments) {
        segment->inFlight = 0;
        segment->drop = true;
    }
    SettleSegments();
}

void CSpoolRelay::TakeSegment(const CSegmentEntry& entry)
{
    CRelaySegment::CTaking taking;
    try {
        taking = CRelaySegment::Take(spool, entry);
    } catch (const std::exception& failure) {
        reports.Failed(failure.what());
        return;
    }
    if (!taking.setAside.empty()) {
        SetAsideSegment(spool, reports, entry, taking.setAside); // while it is still held, if it was taken
        return;
    }
    if (!taking.segment) {
        return;
    }
    taking.segment->StartReading(spool);
    segments.emplace(CSegmentKey{entry.stem, entry.destinationFolder}, std::move(taking.segment));
}

void CSpoolRelay::ListLog()
{
    import.Run(reports);
    if (beforeListing) {
        try {
            beforeListing();
        } catch (const std::exception& failure) {
            reports.Failed(failure.what());
        }
    }
    std::vector<CLogFileProblem> tidied;
    std::vector<CSegmentEntry> listed;
    try {
        listed = spool.ListSegments(true, &tidied);
    } catch (const std::exception& failure) {
        reports.Failed(failure.what());
        return;
    }
    for (const CLogFileProblem& file : tidied) {
        if (StemOf(file.name, checkpointSuffix)) {
            continue; // a checkpoint left behind, removed: nothing to tell
        }
        reports.SetAside(spool.Folder() + "/" + file.destinationFolder + "/bad/" + file.name, file.reason);
    }
    for (auto& [key, segment] : segments) {
        segment->live = false; // read its tail again
    }
    listedMore = false;
    for (const CSegmentEntry& entry : listed) {
        if (segments.count(CSegmentKey{entry.stem, entry.destinationFolder}) != 0) {
            continue;
        }
        if (segments.size() >= maxHeldSegments) {
            listedMore = true;
            break;
        }
        TakeSegment(entry);
    }
}

bool CSpoolRelay::SendFromSegments()
{
    for (auto& [key, held] : segments) {
        CRelaySegment& segment = *held;
        if (segment.live || segment.ended || segment.drop) {
            continue;
        }
        CSegmentItem item;
        try {
            item = segment.reader->Next();
        } catch (const std::exception& failure) {
            reports.Failed(failure.what());
            segment.drop = true;
            continue;
        }
        switch (item.kind) {
        case CSegmentItem::CKind::wait:
            segment.live = true;
            continue;
        case CSegmentItem::CKind::end:
            segment.ended = true;
            SettleSegments(); // removed once all is done: `segments` may change
            return true;
        case CSegmentItem::CKind::damage:
            segment.SetAsideStretch(spool, reports, item.offset, item.size, SegmentDamageText(item.damage), false);
            return true;
        case CSegmentItem::CKind::record:
            return SendRecord(segment, item) || true;
        }
    }
    return false;
}

bool CSpoolRelay::SendRecord(CRelaySegment& segment, CSegmentItem& item)
{
    SentMessage message;
    std::string defect;
    if (!platform::Utf8ToUtf16(segment.entry.destinationFolder, message.destination)) {
        defect = "the name of its destination's folder is not valid UTF-8";
    } else if (!platform::Utf8ToUtf16(item.fields.replyAddress, message.replyAddress) ||
               !platform::Utf8ToUtf16(item.fields.document, message.contents)) {
        defect = "it is not valid UTF-8";
    } else {
        try {
            DestinationPath(message.destination);
            defect = documentDefect ? documentDefect(message.contents) : std::string();
        } catch (const std::invalid_argument& refused) {
            defect = refused.what();
        }
    }
    if (!defect.empty()) {
        segment.SetAsideStretch(spool, reports, item.offset, item.size, defect, false);
        return true;
    }
    message.messageId = std::move(item.fields.id);
    segment.slots.push_back(CRelaySlot{item.offset + item.size, item.size, false});
    const std::uint64_t slot = segment.firstSlot + segment.slots.size() - 1;
    const std::uint64_t tag = ++nextTag;
    const auto placed = inFlight.emplace(tag, CInFlight{Clock::now(), &segment, slot}).first;
    ++segment.inFlight;
    try {
        target->Send(std::move(message), tag, outcomes);
        return true;
    } catch (const std::invalid_argument& refused) {
        inFlight.erase(placed);
        --segment.inFlight;
        segment.slots.pop_back();
        segment.SetAsideStretch(spool, reports, item.offset, item.size,
                                std::string("the target refused it: ") + refused.what(), false);
        return true;
    } catch (const std::exception& failure) {
        lastError = failure.what();
    } catch (...) {
        lastError = "the target transport failed";
    }
    // Not sent: read again from here.
    inFlight.erase(placed);
    --segment.inFlight;
    segment.slots.pop_back();
    segment.reader = std::make_unique<CSegmentReader>(segment.file, item.offset,
                                                                 spool.ShownSegment(segment.entry));
    return false;
}

std::size_t CSpoolRelay::Relay(std::chrono::milliseconds duration)
{
    lastError.clear();
    refusedForNow = false;
    const std::uint64_t relayedBefore = relayed;
    if (!target) {
        try {
            target = makeTarget();
        } catch (const std::exception& failure) {
            lastError = failure.what();
            return 0;
        }
    }
    const Clock::time_point end = Clock::now() + duration;
    import.StartPass();
    // The log is listed at the start of each pass, and while following
    // whenever a log folder changed.
    bool listLog = true;
    Clock::time_point nextFolderLook = Clock::now();
    while (true) {
        TakeOutcomes(Clock::time_point());
        const Clock::time_point now = Clock::now();
        if (!inFlight.empty() && now >= inFlight.begin()->second.sent + confirmTimeout) {
            if (!refusedForNow) {
                const std::string why = LastDeliveryError();
                lastError =
                    "the target did not confirm delivery in time" + (why.empty() ? std::string() : ": " + why);
            }
            GiveBack(); // the next pass makes a new target
            break;
        }
        if (now >= end) {
            break;
        }
        // A failed send stops the sending: the target is not taking messages
        // now. What is in flight may still be confirmed.
        if (lastError.empty() && inFlight.size() < window) {
            if (listLog) {
                ListLog();
                listLog = false;
            }
            if (SendFromSegments()) {
                continue;
            }
            if (listedMore && segments.size() < maxHeldSegments) {
                listLog = true; // room for the segments left out
                continue;
            }
        }
        if (inFlight.empty() && !following) {
            break; // the spool as listed is done
        }
        Clock::time_point until = end;
        if (!inFlight.empty()) {
            until = std::min(until, inFlight.begin()->second.sent + confirmTimeout);
        }
        bool live = false;
        if (following) {
            for (const auto& [key, segment] : segments) {
                live = live || segment->live;
            }
            until = std::min(until, Clock::now() + (live ? tailPoll : folderPoll));
        }
        // A full window waits for a quarter of it to be confirmed; one
        // that is not full, for whatever comes first.
        TakeOutcomes(until, inFlight.size() >= window ? std::max<std::size_t>(window / 4, 1) : 1);
        if (following && lastError.empty()) {
            for (auto& [key, segment] : segments) {
                segment->live = false; // its tail is read again
            }
            // A segment made or removed changes its folder: list again.
            if (Clock::now() >= nextFolderLook) {
                listLog = spool.SegmentsChanged();
                nextFolderLook = Clock::now() + (live ? tailPoll : folderPoll);
            }
        }
    }
    return static_cast<std::size_t>(relayed - relayedBefore);
}

void CSpoolRelay::Finish()
{
    TakeOutcomes(Clock::time_point());
    while (!inFlight.empty()) {
        const Clock::time_point due = inFlight.begin()->second.sent + confirmTimeout;
        if (Clock::now() >= due) {
            break;
        }
        TakeOutcomes(due);
    }
    GiveBack();
}

void CSpoolRelay::GiveBack()
{
    if (target) {
        // Once it is shut down it sends nothing more and tells nothing more:
        // what it did not confirm by then is this relay's to give back.
        try {
            target->Shutdown(std::chrono::milliseconds(0));
        } catch (...) {
        }
        target.reset();
    }
    TakeOutcomes(Clock::time_point());
    inFlight.clear();
    // Their unconfirmed records are read again from the checkpoints.
    DropSegments();
}

} // namespace qel::messaging
