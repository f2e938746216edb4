#include "messaging/relay/relaysegment.h"

#include "messaging/spool/segmentfiles.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

namespace qel::messaging {

namespace {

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

CRelaySegment::~CRelaySegment()
{
    if (file >= 0) {
        close(file); // the relay's lock goes with it
    }
}

CRelaySegment::CTaking CRelaySegment::Take(CFileSpool& spool, const CSegmentEntry& entry)
{
    CTaking taking;
    const CSegmentOpening opening = spool.OpenSegmentFile(entry, true);
    if (opening.state == CSegmentOpening::CState::gone) {
        return taking;
    }
    if (opening.state == CSegmentOpening::CState::refused) {
        taking.setAside = opening.reason;
        return taking;
    }
    auto segment = std::make_unique<CRelaySegment>();
    segment->entry = entry;
    segment->file = opening.file;
    if (!LockAsRelay(segment->file)) {
        return taking; // another relay sends from it
    }
    if (!spool.IsCurrentSegment(entry, segment->file)) {
        return taking; // done and removed (or set aside) by the relay that held it
    }
    if (opening.info.st_size == 0) {
        // Empty: its writer died before it wrote, or has not begun. Once
        // it is old and this relay holds the writer's lock too, no writer
        // ever appends to it.
        if (WriterIsGone(segment->file) && opening.info.st_mtim.tv_sec + emptyAge <= RealTimeSeconds() &&
            LockAsWriter(segment->file)) {
            taking.segment = std::move(segment);
            taking.setAside = "it is empty: its writer is gone and wrote nothing";
            return taking;
        }
    }
    segment->checkpoint = spool.OpenCheckpoint(entry, true);
    taking.segment = std::move(segment);
    return taking;
}

void CRelaySegment::StartReading(CFileSpool& spool)
{
    const CCheckpointState state = checkpoint.Read();
    // Its size now that no other relay reads it: a checkpoint past the end
    // (the segment cut short by hand) counts as the end.
    struct stat info {};
    const std::uint64_t size = fstat(file, &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : state.offset;
    doneOffset = std::min(state.offset, size);
    writtenOffset = state.offset;
    doneRecords = state.records;
    reader = std::make_unique<CSegmentReader>(file, doneOffset, spool.ShownSegment(entry));
}

void CRelaySegment::AdvanceDone()
{
    while (!slots.empty() && slots.front().done) {
        doneOffset = slots.front().end;
        ++doneRecords;
        ++released;
        releasedBytes += slots.front().size;
        slots.pop_front();
        ++firstSlot;
    }
}

void SetAsideSegment(CFileSpool& spool, CRelayReports& reports, const CSegmentEntry& entry, const std::string& reason)
{
    try {
        spool.SetAsideLogFile(entry.destinationFolder, entry.FileName(), reason);
        reports.SetAside(spool.Folder() + "/" + entry.destinationFolder + "/bad/" + entry.FileName(), reason);
        spool.RemoveSegment(entry); // its checkpoint, if it had one
    } catch (const std::exception& failure) {
        reports.Failed(failure.what());
    }
}

bool CRelaySegment::SetAsideStretch(CFileSpool& spool, CRelayReports& reports, std::uint64_t offset,
                                    std::uint64_t size, const std::string& reason, bool slotted)
{
    try {
        spool.SetAsideStretch(entry, file, offset, size, reason);
    } catch (const std::exception& failure) {
        // Tried again when the segment is next taken.
        reports.Failed(failure.what());
        drop = true;
        return false;
    }
    reports.SetAside(spool.Folder() + "/" + entry.destinationFolder + "/bad/" + entry.stem + "." +
                         std::to_string(offset),
                     reason);
    if (!slotted) {
        slots.push_back(CRelaySlot{offset + size, size, true});
    }
    return true;
}

} // namespace qel::messaging
