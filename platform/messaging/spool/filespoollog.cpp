// The file spool's log side: listing segments, opening them with their
// checkpoints, and removing or setting aside what the relay is done with.
#include "messaging/spool/filespool.h"

#include "messaging/spool/segmentfiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>

namespace qel::messaging {

namespace {

// Looks after the log segments, files that each may have a checkpoint of the same stem beside
// them. ListSegments finds and orders them, records when each log folder last changed so that
// SegmentsChanged can tell whether a new listing is due, and on request tidies up. A segment is
// then opened with OpenSegmentFile and OpenCheckpoint, MarkDone records progress and releases what
// is done, and RemoveSegment or one of the SetAside methods disposes of the data. These work
// through LogFolders, which caches the open folders and replaces those removed meanwhile.
// MeasureLog instead uses the descriptor its caller's walk hands it.
[[noreturn]] void Fail(const std::string& what, const std::string& path, int error)
{
    throw std::runtime_error("cannot " + what + " " + SystemError(path, error));
}

// When the segment `stem` was opened, from its name (seconds since the epoch).
std::optional<std::time_t> OpenedAt(const std::string& stem)
{
    // Only the first ten characters matter: "1700000000-a" gives 1700000000, while "17000" or a
    // letter among the ten gives nothing. A segment without a time is still counted and merely
    // adds no age.
    if (stem.size() < 10) {
        return std::nullopt;
    }
    std::time_t seconds = 0;
    for (std::size_t at = 0; at < 10; ++at) {
        if (stem[at] < '0' || stem[at] > '9') {
            return std::nullopt;
        }
        seconds = seconds * 10 + (stem[at] - '0');
    }
    return seconds;
}

// Seconds alone would miss a second change to a folder within the same second.
bool SameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

} // namespace

std::string CSegmentEntry::FileName() const { return stem + segmentSuffix; }

std::string CFileSpool::ShownSegment(const CSegmentEntry& entry) const
{
    return folder + "/" + entry.destinationFolder + "/" + logFolderName + "/" + entry.FileName();
}

// The reference points into the cache. A later call for the same destination may find the log
// folder removed and erase the entry, so do not keep the reference across such a call.
CFileSpool::CLogFolders& CFileSpool::LogFolders(const std::string& relative)
{
    const auto found = logFolders.find(relative);
    if (found != logFolders.end() && !found->second.log.IsRemoved()) {
        return found->second;
    }
    if (found != logFolders.end()) {
        logFolders.erase(found); // removed and made again since: open it anew
    }
    if (!root.IsOpen() && !OpenExisting()) {
        throw std::runtime_error(folder + " is not a spool yet");
    }
    CLogFolders folders;
    folders.self = DestinationFolder(relative, false, folders.shown);
    if (folders.self.IsOpen()) {
        folders.log = OpenTrustedFolder(folders.self.Get(), logFolderName, false, folders.shown + "/" + logFolderName);
    }
    // Thrown before the entry is stored, so the cache receives only destinations whose log folder
    // was open.
    if (!folders.log.IsOpen()) {
        throw std::runtime_error(folder + "/" + relative + "/" + logFolderName + " is gone");
    }
    return logFolders.emplace(relative, std::move(folders)).first->second;
}

// Opened at the first need and kept in `folders`, so a destination with nothing to set aside is
// not given a bad/ by this path.
int CFileSpool::SetAsideFolder(CLogFolders& folders)
{
    if (!folders.setAside.IsOpen()) {
        folders.setAside = OpenTrustedFolder(folders.self.Get(), "bad", true, folders.shown + "/bad");
    }
    return folders.setAside.Get();
}

void CFileSpool::WriteNote(CLogFolders& folders, const std::string& name, const std::string& reason)
{
    const std::string note = name + noteSuffix;
    const std::string text = reason + "\n";
    // O_NONBLOCK keeps the open from waiting for a reader if a pipe has this name; O_NOFOLLOW
    // refuses a link. An existing note is overwritten.
    const int file = openat(SetAsideFolder(folders), note.c_str(),
                            O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    const bool written = file >= 0 && write(file, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // Taken before close, which may overwrite it.
    const int error = errno;
    if (file >= 0) {
        close(file);
    }
    if (!written) {
        Fail("write the note", folders.shown + "/bad/" + note, error);
    }
}

std::vector<CSegmentEntry> CFileSpool::ListSegments(bool tidy, std::vector<CLogFileProblem>* tidied)
{
    std::vector<CSegmentEntry> segments;
    std::vector<CLogFileProblem> foreign;
    std::vector<CLogFileProblem> orphans;
    std::map<std::string, timespec> changed;
    if (!root.IsOpen() && !OpenExisting()) {
        return segments; // nothing stored yet
    }
    CSpoolVisitor visitor;
    visitor.stray = [this](const std::string& path, const std::string& why) {
        problems.push_back(folder + "/" + path + " " + why);
    };
    visitor.messages = [&](const std::string& destination, CMessageFolder kind, int log,
                           const std::vector<CFolderEntry>& found) {
        if (kind != CMessageFolder::log) {
            return;
        }
        struct stat info {};
        // A folder's modification time moves when a name in it is added, removed or renamed, but
        // not when a segment merely grows.
        if (fstat(log, &info) == 0) {
            changed[destination] = info.st_mtim;
        }
        std::set<std::string> stems;
        std::vector<std::string> checkpoints;
        for (const CFolderEntry& entry : found) {
            // A segment name is listed whatever kind of file bears it. A checkpoint name must also
            // belong to a regular file, or the entry is treated as foreign.
            if (std::optional<std::string> stem = StemOf(entry.name, segmentSuffix)) {
                stems.insert(*stem);
                segments.push_back(CSegmentEntry{destination, std::move(*stem)});
            } else if (std::optional<std::string> checkpoint = StemOf(entry.name, checkpointSuffix);
                       checkpoint && entry.regular) {
                checkpoints.push_back(*checkpoint);
            } else {
                foreign.push_back(CLogFileProblem{destination, entry.name,
                                                  "it is not a segment of this spool (a foreign file)"});
            }
        }
        // Compared only after the whole folder has been read, because a checkpoint may be listed
        // before its segment.
        for (const std::string& stem : checkpoints) {
            if (stems.count(stem) == 0) {
                orphans.push_back(CLogFileProblem{destination, stem + checkpointSuffix,
                                                  "a checkpoint whose segment is gone: removed"});
            }
        }
    };
    WalkSpool(root.Get(), visitor);
    // Stems that begin with the ten-digit opening time sort oldest first across destinations:
    // 1700000000 comes before 1700000005 whichever folder holds it.
    std::sort(segments.begin(), segments.end(), [](const CSegmentEntry& a, const CSegmentEntry& b) {
        return a.stem != b.stem ? a.stem < b.stem : a.destinationFolder < b.destinationFolder;
    });
    for (const auto& [destination, time] : changed) {
        try {
            // Opens the folder if need be and stores the time beside it. SegmentsChanged looks
            // only at folders in this cache, so a destination that fails here is noted as a
            // problem.
            LogFolders(destination).changed = time;
        } catch (const std::runtime_error& problem) {
            problems.push_back(problem.what());
        }
    }
    // Without tidying, foreign files and orphans stay where they are and are not reported. When
    // tidying does move or remove something, the folder changes after its time was recorded, so
    // the next SegmentsChanged answers true.
    if (!tidy) {
        return segments;
    }
    for (CLogFileProblem& file : foreign) {
        // Each file is handled by itself, so one that cannot be moved does not keep the rest from
        // being tidied. `tidied` receives only those that succeeded.
        try {
            SetAsideLogFile(file.destinationFolder, file.name, file.reason);
            if (tidied != nullptr) {
                tidied->push_back(std::move(file));
            }
        } catch (const std::runtime_error& problem) {
            problems.push_back(problem.what());
        }
    }
    for (CLogFileProblem& file : orphans) {
        try {
            CLogFolders& folders = LogFolders(file.destinationFolder);
            // A checkpoint that is already gone counts as removed, since that is the result
            // wanted.
            if (unlinkat(folders.log.Get(), file.name.c_str(), 0) != 0 && errno != ENOENT) {
                Fail("remove", folders.shown + "/" + logFolderName + "/" + file.name, errno);
            }
            if (tidied != nullptr) {
                tidied->push_back(std::move(file));
            }
        } catch (const std::runtime_error& problem) {
            problems.push_back(problem.what());
        }
    }
    return segments;
}

bool CFileSpool::SegmentsChanged()
{
    for (const auto& [destination, folders] : logFolders) {
        struct stat info {};
        // A deleted folder can still be queried through its open descriptor, so the link count of
        // 0 is what gives it away. An answer of true only asks for a new listing; with no folder
        // cached the answer is false.
        if (!folders.log.IsOpen() || fstat(folders.log.Get(), &info) != 0 || info.st_nlink == 0 ||
            !SameTime(info.st_mtim, folders.changed)) {
            return true;
        }
    }
    return false;
}

// When the result's state is opened, it carries a descriptor that the caller has to close, as
// MeasureLog does.
CSegmentOpening CFileSpool::OpenSegmentFile(const CSegmentEntry& entry, bool forRelay)
{
    CLogFolders& folders = LogFolders(entry.destinationFolder);
    return OpenSegment(folders.log.Get(), entry.FileName(), forRelay, ShownSegment(entry));
}

CCheckpoint CFileSpool::OpenCheckpoint(const CSegmentEntry& entry, bool create)
{
    CLogFolders& folders = LogFolders(entry.destinationFolder);
    const std::string name = entry.stem + checkpointSuffix;
    return CCheckpoint(folders.log.Get(), name, create, folders.shown + "/" + logFolderName + "/" + name);
}

bool CFileSpool::IsCurrentSegment(const CSegmentEntry& entry, int file)
{
    struct stat opened {};
    struct stat listed {};
    CLogFolders& folders = LogFolders(entry.destinationFolder);
    // Device and inode decide, not the name: if the open file is inode 41 and the name now leads
    // to inode 57, the segment was replaced and the answer is false. A link count of 0 means that
    // the open file was deleted.
    return fstat(file, &opened) == 0 && opened.st_nlink > 0 &&
           fstatat(folders.log.Get(), entry.FileName().c_str(), &listed, AT_SYMLINK_NOFOLLOW) == 0 &&
           listed.st_dev == opened.st_dev && listed.st_ino == opened.st_ino;
}

void CFileSpool::RemoveSegment(const CSegmentEntry& entry)
{
    CLogFolders& folders = LogFolders(entry.destinationFolder);
    // The segment goes first. Stopping between the two steps leaves a lone checkpoint, which is
    // harmless; the other order would leave a segment without a record of its progress, and its
    // records would look undelivered. ENOENT is accepted, so the call can be repeated.
    if (unlinkat(folders.log.Get(), entry.FileName().c_str(), 0) != 0 && errno != ENOENT) {
        Fail("remove the delivered", ShownSegment(entry), errno);
    }
    const std::string checkpoint = entry.stem + checkpointSuffix;
    if (unlinkat(folders.log.Get(), checkpoint.c_str(), 0) != 0 && errno != ENOENT) {
        // Left behind, it is removed at the next listing.
        Fail("remove", folders.shown + "/" + logFolderName + "/" + checkpoint, errno);
    }
}

void CFileSpool::SetAsideLogFile(const std::string& destinationFolder, const std::string& name,
                                 const std::string& reason)
{
    CLogFolders& folders = LogFolders(destinationFolder);
    const int bad = SetAsideFolder(folders);
    // Moved before the note is written, so a failed note leaves the file in bad/ without its
    // reason. If the file is a segment, its checkpoint stays behind and a tidying listing later
    // removes it as an orphan.
    if (renameat(folders.log.Get(), name.c_str(), bad, name.c_str()) != 0) {
        Fail("set aside", folders.shown + "/" + logFolderName + "/" + name, errno);
    }
    WriteNote(folders, name, reason);
}

// Copies the bytes and leaves the segment itself unchanged, so the records around the stretch can
// still be read.
void CFileSpool::SetAsideStretch(const CSegmentEntry& entry, int file, std::uint64_t offset, std::uint64_t size,
                                 const std::string& reason)
{
    CLogFolders& folders = LogFolders(entry.destinationFolder);
    const int bad = SetAsideFolder(folders);
    // The offset keeps several stretches of one segment apart: stem "1700000000-a" at offset 4096
    // becomes "1700000000-a.4096". Setting the same stretch aside again overwrites the earlier
    // copy.
    const std::string name = entry.stem + "." + std::to_string(offset);
    const std::string shown = folders.shown + "/bad/" + name;
    const int copy = openat(bad, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (copy < 0) {
        Fail("create", shown, errno);
    }
    struct stat info {};
    // The open can also succeed on something other than a regular file, such as a pipe with a
    // reader. The copy would not be kept there, so it is refused.
    if (fstat(copy, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(copy);
        Fail("create", shown, EEXIST);
    }
    // For a stretch of 70000 bytes the buffer has 65537, so the first pass asks for 65537 and the
    // second for 4463. A size of 0 skips the loop and leaves an empty copy with its note.
    std::vector<char> buffer(std::min<std::uint64_t>(size, std::uint64_t{1} << 16) + 1);
    for (std::uint64_t done = 0; done < size;) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size - done, buffer.size()));
        // Reads at a given offset without moving the descriptor's own position, which the caller
        // may be relying on.
        const ssize_t got = pread(file, buffer.data(), want, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // A read of 0 means that the segment ends before the stretch does. No errno is set for
        // that, so EIO stands in for it.
        if (got <= 0) {
            const int error = got < 0 ? errno : EIO;
            close(copy);
            Fail("read", ShownSegment(entry), error);
        }
        // A write may take fewer bytes than it was given, so the rest is offered again until the
        // whole block is stored.
        for (ssize_t written = 0; written < got;) {
            const ssize_t count = write(copy, buffer.data() + written, static_cast<std::size_t>(got - written));
            if (count < 0 && errno == EINTR) {
                continue;
            }
            if (count < 0) {
                const int error = errno;
                close(copy);
                Fail("write", shown, error);
            }
            written += count;
        }
        done += static_cast<std::uint64_t>(got);
    }
    // Some file systems report a failed write only at close, so its result decides whether the
    // copy is complete.
    if (close(copy) != 0) {
        Fail("write", shown, errno);
    }
    WriteNote(folders, name, reason);
}

void CFileSpool::MarkDone(CCheckpoint& checkpoint, std::uint64_t offset, std::uint64_t records, std::uint64_t released,
                          std::uint64_t releasedBytes)
{
    // With nothing to release, neither the count nor its lock is needed. If the count cannot be
    // opened, the checkpoint is still written.
    const std::shared_ptr<CSpoolCount> counted = released > 0 ? CountForMoves() : nullptr;
    std::optional<CSpoolCount::CMoveLock> moving;
    if (counted) {
        moving.emplace(*counted); // no recount between the checkpoint and the release
    }
    // Written before the release: if this throws, the records stay counted and the old checkpoint
    // still has them as not done.
    checkpoint.Write(offset, records);
    if (counted) {
        counted->Release(released, releasedBytes);
    }
}

std::pair<std::uint64_t, std::uint64_t> CFileSpool::MeasureLog(int log, const std::vector<CFolderEntry>& found,
                                                               CSpoolCounts* counts)
{
    std::pair<std::uint64_t, std::uint64_t> figures{0, 0};
    for (const CFolderEntry& entry : found) {
        const std::optional<std::string> stem = StemOf(entry.name, segmentSuffix);
        if (!stem || !entry.regular) {
            continue;
        }
        // A segment that cannot be opened is left out of the figures and the walk goes on, so one
        // bad file does not spoil the count of the others.
        CSegmentOpening opening;
        try {
            opening = OpenSegment(log, entry.name, false, entry.name);
        } catch (const std::runtime_error&) {
            continue;
        }
        if (opening.state != CSegmentOpening::CState::opened) {
            continue;
        }
        // Stays 0 when there is no readable checkpoint, and the whole segment is then measured.
        // With a checkpoint at 4096 in a file of 10000 bytes, only the part from 4096 on is.
        std::uint64_t from = 0;
        try {
            CCheckpoint checkpoint(log, *stem + checkpointSuffix, false, *stem + checkpointSuffix);
            from = checkpoint.Read().offset;
        } catch (const std::runtime_error&) {
        }
        const CSegmentMeasure measure =
            MeasureSegment(opening.file, from, static_cast<std::uint64_t>(opening.info.st_size));
        // Asked only when the caller wants the split and something is left to split, which spares
        // Measure the question.
        const bool held = counts != nullptr && measure.records > 0 && RelayHolds(opening.file);
        // A relay that finished the segment removes it (and its checkpoint)
        // before it lets go of it: one found without its relay and without
        // its name was removed while it was measured, and holds nothing.
        struct stat now {};
        const bool removed = !held && fstat(opening.file, &now) == 0 && now.st_nlink == 0;
        // Closed here for both outcomes, after the last use of the descriptor and before the loop
        // can move on.
        close(opening.file);
        if (removed) {
            continue;
        }
        // The pair returned covers held and waiting records alike; only `counts` keeps them apart.
        figures.first += measure.records;
        figures.second += measure.bytes;
        if (counts == nullptr) {
            continue;
        }
        const std::optional<std::time_t> opened = OpenedAt(*stem);
        if (held) {
            counts->held += measure.records;
            counts->heldBytes += measure.bytes;
            // No test for records is needed here, because `held` already requires at least one.
            if (opened && (!counts->oldestHeld || *opened < *counts->oldestHeld)) {
                counts->oldestHeld = opened;
            }
            continue;
        }
        counts->waiting += measure.records;
        counts->waitingBytes += measure.bytes;
        // A segment whose records are all done must not lend its age to the waiting ones, so it is
        // considered only if it has records left.
        if (measure.records > 0 && opened && (!counts->oldestWaiting || *opened < *counts->oldestWaiting)) {
            counts->oldestWaiting = opened;
        }
    }
    return figures;
}

} // namespace qel::messaging
