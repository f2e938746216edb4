#include "messaging/relay/spoolrelay.h"

#include "messaging/spool/legacyimport.h"
#include "messaging/spool/segmentfiles.h"
#include "messaging/transport/deliveryevents.h"
#include "textconversion.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

namespace qel::messaging {

namespace {

using Clock = std::chrono::steady_clock;

// How often a listing also sets the spool's shared count true, by a walk
// that looks at every waiting file's size.
constexpr std::chrono::seconds recountInterval{60};
// The old layout's files are looked for at the first listing of each pass,
// and while following at most this often (a walk of every destination).
constexpr std::chrono::milliseconds importInterval{200};
// While following: how often the tails of live segments are read again, and
// the log folders looked at when no segment is live.
constexpr std::chrono::milliseconds tailPoll{2};
constexpr std::chrono::milliseconds folderPoll{20};
// The most segments held open at once (a descriptor and a buffer each);
// the others are taken as these are done.
constexpr std::size_t maxHeldSegments = 128;
// An empty segment is taken for one whose writer died before writing only
// once it is this old (a writer makes its segment, then locks it).
constexpr std::time_t emptyAge = 2;

std::time_t RealTimeSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec;
}

} // namespace

void CSpoolRelay::COutcomes::Delivered(std::uint64_t tag) { Add(COutcome{tag, CKind::delivered, std::string()}); }

void CSpoolRelay::COutcomes::RefusedForGood(std::uint64_t tag, const std::string& reason)
{
    Add(COutcome{tag, CKind::refusedForGood, reason});
}

void CSpoolRelay::COutcomes::Deferred(std::uint64_t tag, const std::string& reason)
{
    Add(COutcome{tag, CKind::deferred, reason});
}

void CSpoolRelay::COutcomes::Add(COutcome outcome)
{
    bool wake = false;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        pending.push_back(std::move(outcome));
        wake = wanted != 0 && pending.size() >= wanted;
    }
    // Only a relay that waits needs waking: one at work takes what came the
    // next time it looks, and a system call per confirmation would be wasted.
    if (wake) {
        told.notify_one();
    }
}

void CSpoolRelay::COutcomes::Take(std::vector<COutcome>& outcomes, Clock::time_point until, std::size_t enough)
{
    outcomes.clear();
    std::unique_lock<std::mutex> lock(mutex);
    enough = std::max<std::size_t>(enough, 1);
    if (pending.size() < enough && Clock::now() < until) {
        wanted = enough;
        told.wait_until(lock, until, [&] { return pending.size() >= enough; });
        wanted = 0;
    }
    outcomes.swap(pending);
}

CSpoolRelay::CSpoolRelay(CFileSpool& spool, std::shared_ptr<CTransport> target, CMakeTarget makeTarget,
                         std::chrono::milliseconds confirmTimeout, std::size_t window, CDocumentDefect documentDefect)
    : spool(spool), target(std::move(target)), makeTarget(std::move(makeTarget)),
      documentDefect(std::move(documentDefect)), confirmTimeout(confirmTimeout),
      window(std::max<std::size_t>(window, 1))
{
}

CSpoolRelay::~CSpoolRelay() { GiveBack(); }

std::vector<std::string> CSpoolRelay::TakeReports()
{
    std::vector<std::string> taken;
    taken.swap(reports);
    return taken;
}

void CSpoolRelay::ReportFailure(const std::string& what)
{
    ++failed;
    reports.push_back(what);
}

void CSpoolRelay::TakeOutcomes(Clock::time_point until, std::size_t enough)
{
    outcomes.Take(taken, until, enough);
    for (COutcomes::COutcome& outcome : taken) {
        const auto found = inFlight.find(outcome.tag);
        if (found == inFlight.end()) {
            continue; // given back already
        }
        CRelaySegment* segment = found->second.segment;
        CSlot& slot = segment->slots[static_cast<std::size_t>(found->second.slot - segment->firstSlot)];
        inFlight.erase(found);
        --segment->inFlight;
        if (outcome.kind == COutcomes::CKind::delivered) {
            slot.done = true;
            ++relayed;
        } else if (outcome.kind == COutcomes::CKind::refusedForGood) {
            slot.done = SetAsideStretch(*segment, slot.end - slot.size, slot.size,
                                        "the target refused it: " +
                                            (outcome.reason.empty() ? std::string("for good") : outcome.reason),
                                        true);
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

CSpoolRelay::CRelaySegment::~CRelaySegment()
{
    if (file >= 0) {
        close(file); // the relay's lock goes with it
    }
}

void CSpoolRelay::SettleSegments()
{
    for (auto at = segments.begin(); at != segments.end();) {
        CRelaySegment& segment = *at->second;
        while (!segment.slots.empty() && segment.slots.front().done) {
            segment.doneOffset = segment.slots.front().end;
            ++segment.doneRecords;
            ++segment.released;
            segment.releasedBytes += segment.slots.front().size;
            segment.slots.pop_front();
            ++segment.firstSlot;
        }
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
                ReportFailure(failure.what());
                segment.drop = true;
            }
        }
        bool close = segment.drop && segment.inFlight == 0;
        if (!segment.drop && segment.ended && segment.slots.empty() && segment.inFlight == 0 &&
            segment.writtenOffset == segment.reader->Offset()) {
            try {
                spool.RemoveSegment(segment.entry);
            } catch (const std::exception& failure) {
                ReportFailure(failure.what());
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

void CSpoolRelay::SetAsideSegment(const CSegmentEntry& entry, const std::string& reason)
{
    try {
        spool.SetAsideLogFile(entry.destinationFolder, entry.FileName(), reason);
        ++setAside;
        reports.push_back("set aside " + spool.Folder() + "/" + entry.destinationFolder + "/bad/" + entry.FileName() +
                          ": " + reason);
        spool.RemoveSegment(entry); // its checkpoint, if it had one
    } catch (const std::exception& failure) {
        ReportFailure(failure.what());
    }
}

bool CSpoolRelay::SetAsideStretch(CRelaySegment& segment, std::uint64_t offset, std::uint64_t size,
                                  const std::string& reason, bool slotted)
{
    try {
        spool.SetAsideStretch(segment.entry, segment.file, offset, size, reason);
    } catch (const std::exception& failure) {
        // Tried again when the segment is next taken.
        ReportFailure(failure.what());
        segment.drop = true;
        return false;
    }
    ++setAside;
    reports.push_back("set aside " + spool.Folder() + "/" + segment.entry.destinationFolder + "/bad/" +
                      segment.entry.stem + "." + std::to_string(offset) + ": " + reason);
    if (!slotted) {
        segment.slots.push_back(CSlot{offset + size, size, true});
    }
    return true;
}

void CSpoolRelay::TakeSegment(const CSegmentEntry& entry)
{
    CSegmentOpening opening;
    try {
        opening = spool.OpenSegmentFile(entry, true);
    } catch (const std::exception& failure) {
        ReportFailure(failure.what());
        return;
    }
    if (opening.state == CSegmentOpening::CState::gone) {
        return;
    }
    if (opening.state == CSegmentOpening::CState::refused) {
        SetAsideSegment(entry, opening.reason);
        return;
    }
    auto segment = std::make_unique<CRelaySegment>();
    segment->entry = entry;
    segment->file = opening.file;
    try {
        if (!LockAsRelay(segment->file)) {
            return; // another relay sends from it
        }
        if (!spool.IsCurrentSegment(entry, segment->file)) {
            return; // done and removed (or set aside) by the relay that held it
        }
        if (opening.info.st_size == 0) {
            // Empty: its writer died before it wrote, or has not begun. Once
            // it is old and this relay holds the writer's lock too, no writer
            // ever appends to it.
            if (WriterIsGone(segment->file) && opening.info.st_mtim.tv_sec + emptyAge <= RealTimeSeconds() &&
                LockAsWriter(segment->file)) {
                SetAsideSegment(entry, "it is empty: its writer is gone and wrote nothing");
                return;
            }
        }
        segment->checkpoint = spool.OpenCheckpoint(entry, true);
    } catch (const std::exception& failure) {
        ReportFailure(failure.what());
        return;
    }
    const CCheckpointState state = segment->checkpoint.Read();
    // Its size now that no other relay reads it: a checkpoint past the end
    // (the segment cut short by hand) counts as the end.
    struct stat info {};
    const std::uint64_t size =
        fstat(segment->file, &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : state.offset;
    segment->doneOffset = std::min(state.offset, size);
    segment->writtenOffset = state.offset;
    segment->doneRecords = state.records;
    segment->reader = std::make_unique<CSegmentReader>(segment->file, segment->doneOffset,
                                                                  spool.ShownSegment(entry));
    segments.emplace(CSegmentKey{entry.stem, entry.destinationFolder}, std::move(segment));
}

void CSpoolRelay::ImportLegacy()
{
    const Clock::time_point now = Clock::now();
    if (lastImport && now < *lastImport + importInterval && !passStart) {
        return;
    }
    lastImport = now;
    passStart = false;
    try {
        const CLegacyImport imported = ImportLegacyMessages(spool, [this](const SentMessage& message) {
            return documentDefect ? documentDefect(message.contents) : std::string();
        });
        importBusy = imported.busy;
        setAside += imported.setAside;
        reports.insert(reports.end(), imported.setAsideReports.begin(), imported.setAsideReports.end());
        for (const std::string& problem : imported.problems) {
            // A folder that cannot be read is found again by every import:
            // it is one failure.
            if (importProblems.insert(problem).second) {
                ReportFailure(problem);
            }
        }
    } catch (const std::exception& failure) {
        if (importProblems.insert(failure.what()).second) {
            ReportFailure(failure.what());
        }
    }
    // The relay walks the spool anyway: it sets the count that bounds every
    // process's stores true now and then (what writers that died or hands
    // changed made it drift by).
    try {
        spool.Recount(recountInterval);
    } catch (const std::exception& failure) {
        reports.push_back(failure.what());
    }
}

void CSpoolRelay::ListLog()
{
    ImportLegacy();
    if (beforeListing) {
        try {
            beforeListing();
        } catch (const std::exception& failure) {
            ReportFailure(failure.what());
        }
    }
    std::vector<CLogFileProblem> tidied;
    std::vector<CSegmentEntry> listed;
    try {
        listed = spool.ListSegments(true, &tidied);
    } catch (const std::exception& failure) {
        ReportFailure(failure.what());
        return;
    }
    for (const CLogFileProblem& file : tidied) {
        if (StemOf(file.name, checkpointSuffix)) {
            continue; // a checkpoint left behind, removed: nothing to tell
        }
        ++setAside;
        reports.push_back("set aside " + spool.Folder() + "/" + file.destinationFolder + "/bad/" + file.name + ": " +
                          file.reason);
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
            ReportFailure(failure.what());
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
            SetAsideStretch(segment, item.offset, item.size, SegmentDamageText(item.damage), false);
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
        SetAsideStretch(segment, item.offset, item.size, defect, false);
        return true;
    }
    message.messageId = std::move(item.fields.id);
    segment.slots.push_back(CSlot{item.offset + item.size, item.size, false});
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
        SetAsideStretch(segment, item.offset, item.size, std::string("the target refused it: ") + refused.what(),
                        false);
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
    passStart = true;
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
