#include "messaging/spool/legacyimport.h"

#include "messaging/spool/recordframe.h"
#include "messaging/spool/recordid.h"
#include "messaging/spool/segmentfiles.h"
#include "messaging/spool/spoolcount.h"
#include "messaging/spool/spoolfolders.h"
#include "messaging/spool/spoolwalk.h"
#include "textconversion.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <system_error>

namespace qel::messaging {

namespace {

// A segment is made on stable storage, and its files removed, after this
// many bytes or records.
constexpr std::size_t batchBytes = std::size_t{8} << 20;
constexpr std::size_t batchRecords = 1024;

constexpr off_t importerByte = 0;

class CDescriptor {
public:
    explicit CDescriptor(int descriptor = -1) : descriptor(descriptor) {}
    ~CDescriptor()
    {
        if (descriptor >= 0) {
            close(descriptor);
        }
    }
    CDescriptor(const CDescriptor&) = delete;
    CDescriptor& operator=(const CDescriptor&) = delete;
    int Get() const { return descriptor; }
    void Reset(int other = -1)
    {
        if (descriptor >= 0) {
            close(descriptor);
        }
        descriptor = other;
    }

private:
    int descriptor;
};

// Takes the importer's lock on the spool's marker, opened as `marker`.
bool LockAsImporter(int marker)
{
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = importerByte;
    lock.l_len = 1;
    while (fcntl(marker, F_OFD_SETLK, &lock) != 0) {
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EACCES) {
            return false;
        }
        throw std::runtime_error("cannot lock the spool's marker: " + std::generic_category().message(errno));
    }
    return true;
}

// The segment of one destination this importer appends to, opened when its
// first record comes.
struct CImportSegment {
    CFolder log;
    CDescriptor file;
    std::string shown;
    std::uint64_t records = 0;
};

// Imports the files of one destination, a batch at a time.
class CDestinationImport {
public:
    CDestinationImport(CFileSpool& spool, int root, const std::string& destination, CLegacyImport& result,
                       const std::shared_ptr<CSpoolCount>& count, const CLegacyDefect& defect)
        : spool(spool), root(root), destination(destination), result(result), count(count), defect(defect)
    {
    }

    void Import(const std::vector<std::string>& names)
    {
        for (const std::string& name : names) {
            const CSpoolEntry entry{destination, name};
            SentMessage message;
            try {
                message = spool.ReadClaimed(entry);
                if (defect) {
                    if (const std::string why = defect(message); !why.empty()) {
                        SetAside(entry, why);
                        continue;
                    }
                }
                // Its name is its id, so that a repeat after a crash is known
                // as one; a name no transport could carry (one made by hand,
                // with a space or a control character) gets an id of this
                // process's making instead of keeping the message from going.
                FrameRecord(IsUsableMessageId(name) ? name : NextMessageId(),
                            platform::Utf16ToUtf8(message.replyAddress), platform::Utf16ToUtf8(message.contents),
                            frame);
            } catch (const CUndeliverableFile& undeliverable) {
                SetAside(entry, undeliverable.what());
                continue;
            } catch (const std::invalid_argument& tooLarge) {
                SetAside(entry, tooLarge.what());
                continue;
            } catch (const std::runtime_error& problem) {
                result.problems.push_back(problem.what());
                continue;
            }
            if (!Append(name)) {
                return; // the files stay, for the next import
            }
            if (batch.size() >= batchRecords || batchSize >= batchBytes) {
                if (!Commit()) {
                    return;
                }
            }
        }
        Commit();
    }

private:
    void SetAside(const CSpoolEntry& entry, const std::string& reason)
    {
        try {
            spool.SetAside(entry, reason);
            ++result.setAside;
            result.setAsideReports.push_back("set aside " + spool.Folder() + "/" + entry.destinationFolder +
                                             "/bad/" + entry.name + ": " + reason);
        } catch (const std::runtime_error& problem) {
            result.problems.push_back(problem.what());
        }
    }

    bool OpenSegment()
    {
        std::string shownDestination = spool.Folder();
        const CFolder current = OpenTrustedPath(root, destination, false, shownDestination);
        if (!current.IsOpen()) {
            throw std::runtime_error(shownDestination + " is gone");
        }
        segment.log = OpenTrustedFolder(current.Get(), logFolderName, true, shownDestination + "/" + logFolderName);
        const std::string name = NextSegmentStem() + segmentSuffix;
        segment.shown = shownDestination + "/" + logFolderName + "/" + name;
        const int file =
            openat(segment.log.Get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (file < 0) {
            throw std::runtime_error("cannot create " + SystemError(segment.shown, errno));
        }
        segment.file.Reset(file);
        if (!LockNewSegment(segment.log.Get(), name, file)) {
            // Met by another relay before it was locked: its records go in
            // at the next import.
            throw std::runtime_error(segment.shown + " was taken by another relay before it was locked");
        }
        result.segments.push_back(destination + "/" + logFolderName + "/" + name);
        return true;
    }

    bool Append(const std::string& name)
    {
        try {
            if (segment.file.Get() < 0) {
                OpenSegment();
            }
        } catch (const std::runtime_error& problem) {
            result.problems.push_back(problem.what());
            return false;
        }
        const ssize_t written = write(segment.file.Get(), frame.data(), frame.size());
        if (written != static_cast<ssize_t>(frame.size())) {
            // A short write leaves a torn record, which the relay sets aside;
            // the segment is not written to again.
            result.problems.push_back("cannot write " +
                                      SystemError(segment.shown, written < 0 ? errno : ENOSPC));
            segment.file.Reset();
            return false;
        }
        // In the log now, and still in its file until the batch is synced: a
        // walk meanwhile counts it twice, never not at all.
        count->Add(1, frame.size());
        ++segment.records;
        batch.push_back(name);
        batchSize += frame.size();
        return true;
    }

    bool Commit()
    {
        if (batch.empty()) {
            return true;
        }
        // The records, and the segment's name, on stable storage before the
        // files go; a failure keeps the files (imported again, the same ids).
        if (fdatasync(segment.file.Get()) != 0 || fsync(segment.log.Get()) != 0) {
            result.problems.push_back("cannot sync " + SystemError(segment.shown, errno));
            segment.file.Reset();
            batch.clear();
            return false;
        }
        for (const std::string& name : batch) {
            try {
                spool.RemoveClaimed(CSpoolEntry{destination, name});
                ++result.imported;
            } catch (const std::runtime_error& problem) {
                result.problems.push_back(problem.what());
            }
        }
        batch.clear();
        batchSize = 0;
        return true;
    }

    CFileSpool& spool;
    int root;
    std::string destination;
    CLegacyImport& result;
    std::shared_ptr<CSpoolCount> count;
    const CLegacyDefect& defect;
    CImportSegment segment;
    std::vector<std::string> batch;
    std::size_t batchSize = 0;
    std::string frame;
};

} // namespace

CLegacyImport ImportLegacyMessages(CFileSpool& spool, const CLegacyDefect& defect)
{
    CLegacyImport result;
    if (!spool.OpenExisting()) {
        return result;
    }
    const CFolder root = OpenSpoolRoot(spool.Folder(), false);
    if (!root.IsOpen()) {
        return result;
    }
    const CDescriptor marker(
        openat(root.Get(), spoolMarkerName, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (marker.Get() < 0) {
        throw std::runtime_error("cannot open " + SystemError(spool.Folder() + "/" + spoolMarkerName, errno));
    }
    struct stat info {};
    if (fstat(marker.Get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        throw std::runtime_error(spool.Folder() + "/" + spoolMarkerName + " is not a regular file");
    }
    if (!LockAsImporter(marker.Get())) {
        result.busy = true;
        return result;
    }
    result.ran = true;

    // The old layout's files, by destination, oldest first.
    std::map<std::string, std::vector<std::string>> fresh;
    std::map<std::string, std::vector<std::string>> claimed;
    CSpoolVisitor visitor;
    visitor.messages = [&](const std::string& destination, CMessageFolder kind, int,
                           const std::vector<CFolderEntry>& entries) {
        if (kind != CMessageFolder::fresh && kind != CMessageFolder::claimed) {
            return;
        }
        auto& names = (kind == CMessageFolder::fresh ? fresh : claimed)[destination];
        for (const CFolderEntry& entry : entries) {
            names.push_back(entry.name);
        }
    };
    visitor.stray = [](const std::string&, const std::string&) {}; // the relay's walks report them
    WalkSpool(root.Get(), visitor);
    if (fresh.empty() && claimed.empty()) {
        return result;
    }
    std::shared_ptr<CSpoolCount> count =
        CSpoolCount::Open(root.Get(), spool.Folder(), [&] { return spool.Measure(); });
    // Claimed first (a relay of the old version still running cannot take
    // them meanwhile), then imported from cur/.
    for (auto& [destination, names] : fresh) {
        for (const std::string& name : names) {
            try {
                if (spool.Claim(CSpoolEntry{destination, name})) {
                    claimed[destination].push_back(name);
                }
            } catch (const std::runtime_error& problem) {
                result.problems.push_back(problem.what());
            }
        }
    }
    for (auto& [destination, names] : claimed) {
        std::sort(names.begin(), names.end());
        names.erase(std::unique(names.begin(), names.end()), names.end());
        if (names.empty()) {
            continue;
        }
        CDestinationImport(spool, root.Get(), destination, result, count, defect).Import(names);
    }
    return result;
}

std::size_t ImportLegacyMessages(CFileSpool& spool, std::vector<std::string>& reports)
{
    try {
        const CLegacyImport result = ImportLegacyMessages(spool);
        reports.insert(reports.end(), result.setAsideReports.begin(), result.setAsideReports.end());
        reports.insert(reports.end(), result.problems.begin(), result.problems.end());
        const std::vector<std::string> problems = spool.TakeProblems();
        reports.insert(reports.end(), problems.begin(), problems.end());
        return result.setAside;
    } catch (const std::exception& problem) {
        reports.push_back(problem.what());
        return 0;
    }
}

} // namespace qel::messaging
