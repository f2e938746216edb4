#include "messaging/spool/filespool.h"

#include "forksafety.h"

#include "messaging/spool/legacyfile.h"
#include "messaging/spool/recordframe.h"
#include "messaging/spool/recordid.h"
#include "messaging/spool/segmentfiles.h"
#include "messaging/spool/segmentmeasure.h"
#include "messaging/spool/spoolnames.h"
#include "messaging/spool/spoolwalk.h"
#include "textconversion.h"
#include "utf16.h"

#include <fcntl.h>
#include <time.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <system_error>

namespace qel::messaging {

namespace {

// How often a store that finds the spool full walks it again, and how often
// stores check that the shared count is still the spool's.
constexpr std::chrono::milliseconds remeasureInterval{1000};
constexpr std::chrono::milliseconds countCheckInterval{1000};

const std::string noteSuffix = ".why";

[[noreturn]] void FailStore(const std::string& folder, const std::string& what)
{
    throw std::runtime_error("cannot store the message in the spool folder " + folder + ": " + what);
}

[[noreturn]] void FailCall(const std::string& what, const std::string& path, int error)
{
    throw std::runtime_error("cannot " + what + " " + SystemError(path, error));
}

// What the walk found in a folder that has no marker: the first thing a
// spool would not hold, and whether it holds messages at all.
struct CLayout {
    std::string problem;
    bool hasDestinations = false;
};

CLayout LayoutOf(int root, const std::string& folder)
{
    CLayout layout;
    CSpoolVisitor visitor;
    visitor.messages = [&](const std::string&, CMessageFolder, int, const std::vector<CFolderEntry>&) {
        layout.hasDestinations = true;
    };
    visitor.stray = [&](const std::string& path, const std::string& why) {
        if (layout.problem.empty()) {
            layout.problem = folder + "/" + path + " " + why;
        }
    };
    WalkSpool(root, visitor);
    return layout;
}

// The message `entry` names, without its contents. Throws CUndeliverableFile
// when its folder cannot name a destination (so nothing is opened through a
// name such as "..") or its name has no readable reply address.
SentMessage AddressedMessage(const CSpoolEntry& entry)
{
    SentMessage message;
    if (!platform::Utf8ToUtf16(entry.destinationFolder, message.destination)) {
        throw CUndeliverableFile("the name of its destination's folder is not valid UTF-8");
    }
    try {
        DestinationPath(message.destination);
    } catch (const std::invalid_argument& refused) {
        throw CUndeliverableFile(refused.what());
    }
    const std::optional<std::u16string> reply = ReplyAddressOf(entry.name);
    if (!reply) {
        throw CUndeliverableFile("the reply address in its name is not percent-encoded UTF-8");
    }
    message.replyAddress = *reply;
    return message;
}

// `message` with the contents of the file `name` in `folder`; nothing when
// there is no such file.
std::optional<SentMessage> WithContents(SentMessage message, int folder, const std::string& name)
{
    const std::optional<std::string> data = ReadLegacyFile(folder, name);
    if (!data) {
        return std::nullopt;
    }
    if (!platform::Utf8ToUtf16(*data, message.contents)) {
        throw CUndeliverableFile("it is not valid UTF-8");
    }
    return message;
}

// The contents as UTF-8 (the converter takes runs of ASCII, nearly all of a
// document, eight units at a time).
std::string MessageBytes(const std::u16string& contents) { return platform::Utf16ToUtf8(contents); }

// The current time in whole seconds, from the clock file times are taken
// from. (std::time may read a coarser clock that lags a file's change time
// by up to a tick, so a file made just now would seem to be from the future.)
std::time_t RealTimeSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec;
}

std::int64_t SteadyNanoseconds()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

template <typename Duration>
std::int64_t NanosecondsOf(Duration duration)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count();
}

bool IsNote(const std::string& name)
{
    return name.size() > noteSuffix.size() &&
           name.compare(name.size() - noteSuffix.size(), noteSuffix.size(), noteSuffix) == 0;
}

} // namespace

std::string DestinationPath(const std::u16string& destination)
{
    const auto refuse = [&](const std::string& why) {
        throw std::invalid_argument("destination \"" + platform::Utf16ToUtf8(destination) +
                                    "\" cannot name a spool folder: " + why);
    };
    if (destination.empty()) {
        refuse("it is empty");
    }
    if (destination.find(u'\0') != std::u16string::npos) {
        refuse("it holds a NUL");
    }
    if (destination.find(u'\\') != std::u16string::npos) {
        refuse("it holds a backslash");
    }
    if (!platform::IsWellFormedUtf16(destination)) {
        refuse("it is not valid UTF-16");
    }
    const std::string path = platform::Utf16ToUtf8(destination);
    std::size_t start = 0;
    while (true) {
        const std::size_t end = path.find('/', start);
        const std::string segment = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (segment.empty() || segment == "." || segment == "..") {
            refuse("it has an empty, \".\" or \"..\" segment");
        }
        if (end == std::string::npos) {
            return path;
        }
        start = end + 1;
    }
}

std::string AbsoluteFolder(std::string folder)
{
    if (!folder.empty() && folder[0] != '/') {
        if (char* current = getcwd(nullptr, 0)) {
            folder = std::string(current) + "/" + folder;
            std::free(current);
        }
    }
    while (folder.size() > 1 && folder.back() == '/') {
        folder.pop_back();
    }
    return folder;
}

CFileSpool::CFileSpool(std::string folder, CSpoolLimits limits, CSteadyClock steadyClock)
    : folder(std::move(folder)), limits(limits), steadyClock(steadyClock != nullptr ? steadyClock : &SteadyNanoseconds)
{
    // A child of a fork names its files with its own process id.
    platform::EnsureForkSafety();
}

template <typename Visit>
void CFileSpool::Walk(Visit visit)
{
    if (!root.IsOpen() && !OpenExisting()) {
        return; // nothing stored yet
    }
    CSpoolVisitor visitor;
    visitor.messages = visit;
    visitor.stray = [this](const std::string& path, const std::string& why) {
        problems.push_back(folder + "/" + path + " " + why);
    };
    WalkSpool(root.Get(), visitor);
}

void CFileSpool::Forget()
{
    destinations.clear();
    storeDestinations.clear();
    waitingFolders.clear();
    count.reset();
    root = CFolder();
}

void CFileSpool::ReadyRoot(bool create)
{
    if (root.IsOpen()) {
        return;
    }
    CFolder opened = OpenSpoolRoot(folder, create);
    if (!opened.IsOpen()) {
        throw std::runtime_error(folder + " does not exist");
    }
    if (!HasSpoolMarker(opened.Get(), folder)) {
        // A folder made before the marker existed, or a new empty one: mark
        // it, once it is sure to hold nothing a spool would not.
        const std::string enclosing = EnclosingSpool(folder);
        if (!enclosing.empty()) {
            throw std::runtime_error(folder + " is inside the spool " + enclosing + "; use " + enclosing + " itself");
        }
        const CLayout layout = LayoutOf(opened.Get(), folder);
        if (!layout.problem.empty()) {
            throw std::runtime_error(folder + " is not a spool and holds what a spool would not: " + layout.problem);
        }
        WriteSpoolMarker(opened.Get(), folder);
    }
    root = std::move(opened);
}

CFolder CFileSpool::DestinationFolder(const std::string& relative, bool create, std::string& shown) const
{
    return DestinationFolder(root.Get(), relative, create, shown);
}

CFolder CFileSpool::DestinationFolder(int from, const std::string& relative, bool create, std::string& shown) const
{
    shown = folder;
    int parent = from;
    CFolder current;
    for (std::size_t start = 0; start <= relative.size();) {
        const std::size_t end = std::min(relative.find('/', start), relative.size());
        const std::string segment = relative.substr(start, end - start);
        shown += "/" + segment;
        current = OpenTrustedFolder(parent, segment, create, shown);
        if (!current.IsOpen()) {
            return CFolder();
        }
        parent = current.Get();
        start = end + 1;
    }
    return current;
}

std::shared_ptr<CFileSpool::CDestination> CFileSpool::Destination(const std::string& relative, bool create)
{
    const auto found = destinations.find(relative);
    if (found != destinations.end()) {
        return found->second;
    }
    auto destination = std::make_shared<CDestination>();
    CFolder current = DestinationFolder(relative, create, destination->shown);
    if (!current.IsOpen()) {
        return nullptr;
    }
    destination->tmp = OpenTrustedFolder(current.Get(), "tmp", true, destination->shown + "/tmp");
    destination->fresh = OpenTrustedFolder(current.Get(), "new", true, destination->shown + "/new");
    destination->claimed = OpenTrustedFolder(current.Get(), "cur", true, destination->shown + "/cur");
    destination->self = std::move(current);
    destinations.emplace(relative, destination);
    return destination;
}

const std::shared_ptr<CSpoolCount>& CFileSpool::ReadyCount(bool keepProblems)
{
    if (!count) {
        count = CSpoolCount::Open(root.Get(), folder, [&] {
            const auto figures = Measure();
            if (!keepProblems) {
                problems.clear(); // what the walk found: a store has no one to tell, and a relay finds it again
            }
            return figures;
        });
        // Just opened: the next check that it is still the spool's is due later.
        storeLock.nextCountCheck.store(steadyClock() + NanosecondsOf(countCheckInterval), std::memory_order_relaxed);
    }
    return count;
}

void CFileSpool::Recount(std::chrono::seconds interval)
{
    const std::int64_t now = steadyClock();
    if (lastRecount && now - *lastRecount < NanosecondsOf(interval)) {
        return;
    }
    if (!root.IsOpen() && !OpenExisting()) {
        return; // nothing stored yet
    }
    bool walked = false;
    if (!count) {
        count = CSpoolCount::Open(root.Get(), folder, [&] {
            walked = true; // made afresh from this walk
            return Measure();
        });
    }
    if (!walked) {
        count->Recount([&] { return Measure(); });
    }
    lastRecount = now;
}

std::uint64_t CFileSpool::SizeOf(int folder, const std::string& name)
{
    struct stat info {};
    return fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode)
               ? static_cast<std::uint64_t>(info.st_size)
               : 0;
}

std::shared_ptr<CSpoolCount> CFileSpool::CountForMoves()
{
    if (!root.IsOpen()) {
        return nullptr;
    }
    try {
        return ReadyCount(true);
    } catch (const std::runtime_error& problem) {
        problems.push_back(problem.what());
        return nullptr;
    }
}

CFileSpool::CStoreTarget CFileSpool::StoreTarget(const std::u16string& destination)
{
    {
        const std::shared_lock<std::shared_mutex> lock(storeLock.mutex);
        if (count) {
            const auto found = storeDestinations.find(destination);
            if (found != storeDestinations.end()) {
                return CStoreTarget{found->second, count};
            }
        }
    }
    const std::string relative = DestinationPath(destination);
    const std::unique_lock<std::shared_mutex> lock(storeLock.mutex);
    try {
        ReadyRoot(true);
        CStoreTarget target;
        target.destination = MakeStoreDestination(relative);
        target.count = ReadyCount(false);
        storeDestinations[destination] = target.destination;
        return target;
    } catch (const std::runtime_error& problem) {
        if (root.IsOpen() && root.IsRemoved()) {
            throw std::system_error(ENOENT, std::generic_category());
        }
        FailStore(folder, problem.what());
    }
}

void CFileSpool::KeepCountCurrent(CStoreTarget& target)
{
    const std::int64_t now = steadyClock();
    std::int64_t due = storeLock.nextCountCheck.load(std::memory_order_relaxed);
    if (now < due || !storeLock.nextCountCheck.compare_exchange_strong(due, now + NanosecondsOf(countCheckInterval),
                                                                      std::memory_order_relaxed)) {
        return;
    }
    if (target.count->IsCurrent()) {
        return;
    }
    const std::unique_lock<std::shared_mutex> lock(storeLock.mutex);
    if (count == target.count) {
        count.reset();
    }
    try {
        target.count = ReadyCount(false);
    } catch (const std::runtime_error& problem) {
        FailStore(folder, problem.what());
    }
}

void CFileSpool::ReserveRoom(CStoreTarget& target, std::uint64_t size)
{
    if (target.count->Reserve(size, limits.maxFiles, limits.maxBytes)) {
        return;
    }
    // It says full. A relay may have emptied the spool since, or files may
    // have been removed by hand: walk and count again, at most once a second.
    {
        const std::unique_lock<std::shared_mutex> lock(storeLock.mutex);
        const std::int64_t now = steadyClock();
        if (!lastRecount || now - *lastRecount >= NanosecondsOf(remeasureInterval)) {
            target.count->Recount([&] {
                const auto figures = Measure();
                problems.clear();
                return figures;
            });
            lastRecount = now;
            if (target.count->Reserve(size, limits.maxFiles, limits.maxBytes)) {
                return;
            }
        }
    }
    const CSpoolFigures figures = target.count->Figures();
    FailStore(folder, "the spool is full (" + std::to_string(figures.first) + " files, " +
                          std::to_string(figures.second) + " bytes; max_files=" + std::to_string(limits.maxFiles) +
                          ", max_bytes=" + std::to_string(limits.maxBytes) + ")");
}

void CFileSpool::Store(const SentMessage& message)
{
    // One frame per thread, kept for the next: its room is made once (but
    // not kept for a message much larger than most).
    thread_local std::string frame;
    struct CTrim {
        ~CTrim()
        {
            if (frame.capacity() > (std::size_t{1} << 20)) {
                std::string().swap(frame);
            }
        }
    } trim;
    try {
        FrameRecord(message.messageId.empty() ? NextMessageId() : message.messageId,
                    platform::Utf16ToUtf8(message.replyAddress), MessageBytes(message.contents), frame);
    } catch (const std::invalid_argument& refused) {
        FailStore(folder, refused.what());
    }
    try {
        StoreOnce(message.destination, frame);
    } catch (const std::system_error&) {
        // Someone removed, moved or replaced the spool's folders since they
        // were opened: open, and make, them again from the spool's path.
        {
            const std::unique_lock<std::shared_mutex> lock(storeLock.mutex);
            Forget();
        }
        try {
            StoreOnce(message.destination, frame);
        } catch (const std::system_error& again) {
            FailStore(folder, std::string("its folders keep changing while it is stored: ") + again.what());
        }
    }
}

void CFileSpool::CloseSegments()
{
    const std::unique_lock<std::shared_mutex> lock(storeLock.mutex);
    for (const auto& [name, destination] : storeDestinations) {
        destination->segments->Close();
    }
}

std::shared_ptr<CFileSpool::CStoreDestination> CFileSpool::MakeStoreDestination(const std::string& relative)
{
    auto destination = std::make_shared<CStoreDestination>();
    destination->relative = relative;
    destination->self = DestinationFolder(relative, true, destination->shown);
    struct stat info {};
    const bool made = fstatat(destination->self.Get(), logFolderName, &info, AT_SYMLINK_NOFOLLOW) != 0;
    const std::string shownLog = destination->shown + "/" + logFolderName;
    destination->log = OpenTrustedFolder(destination->self.Get(), logFolderName, true, shownLog);
    if (made && limits.fsync && fsync(destination->self.Get()) != 0) {
        throw std::runtime_error("cannot sync " + SystemError(destination->shown, errno));
    }
    if (fstat(destination->self.Get(), &info) != 0) {
        throw std::runtime_error("cannot read " + SystemError(destination->shown, errno));
    }
    destination->selfDevice = info.st_dev;
    destination->selfInode = info.st_ino;
    if (fstat(destination->log.Get(), &info) != 0) {
        throw std::runtime_error("cannot read " + SystemError(shownLog, errno));
    }
    destination->logDevice = info.st_dev;
    destination->logInode = info.st_ino;
    CSegmentPolicy policy;
    policy.maxBytes = limits.segmentBytes;
    policy.maxAge = limits.segmentAge;
    policy.fsync = limits.fsync;
    destination->segments = std::make_unique<CSegmentWriter>(destination->log.Get(), shownLog, policy);
    destination->nextFolderCheck.store(steadyClock() + NanosecondsOf(folderCheckInterval),
                                       std::memory_order_relaxed);
    return destination;
}

void CFileSpool::CheckStoreFolders(const CStoreDestination& destination) const
{
    const auto changed = [] { throw std::system_error(ENOENT, std::generic_category(), "moved or replaced"); };
    try {
        const CFolder rootNow = OpenSpoolRoot(folder, false);
        if (!rootNow.IsOpen()) {
            changed();
        }
        std::string shown;
        const CFolder selfNow = DestinationFolder(rootNow.Get(), destination.relative, false, shown);
        struct stat self {};
        struct stat log {};
        if (!selfNow.IsOpen() || fstat(selfNow.Get(), &self) != 0 ||
            fstatat(selfNow.Get(), logFolderName, &log, AT_SYMLINK_NOFOLLOW) != 0 ||
            self.st_dev != destination.selfDevice || self.st_ino != destination.selfInode ||
            log.st_dev != destination.logDevice || log.st_ino != destination.logInode) {
            changed();
        }
    } catch (const std::system_error&) {
        throw;
    } catch (const std::runtime_error& problem) {
        // A link, or a folder that cannot be trusted, in the way now: opened
        // again, it is refused with its reason.
        throw std::system_error(ENOENT, std::generic_category(), problem.what());
    }
}

void CFileSpool::StoreOnce(const std::u16string& destinationName, const std::string& frame)
{
    CStoreTarget target = StoreTarget(destinationName);
    KeepCountCurrent(target);
    CStoreDestination& destination = *target.destination;

    // The folders are looked up again from the spool's path now and then,
    // and before every segment is opened, so that a destination moved away
    // (and perhaps replaced by a link) is noticed and not written to.
    const std::int64_t now = steadyClock();
    std::int64_t due = destination.nextFolderCheck.load(std::memory_order_relaxed);
    if (now >= due && destination.nextFolderCheck.compare_exchange_strong(
                          due, now + NanosecondsOf(folderCheckInterval), std::memory_order_relaxed)) {
        CheckStoreFolders(destination);
        destination.segments->CloseIfRemoved();
    }

    // Counted before it is written, so that a relay never takes away what
    // was not counted; given back when it is not stored.
    ReserveRoom(target, frame.size());
    struct CLanded {
        CSpoolCount& count;
        std::uint64_t bytes;
        ~CLanded() { count.Landed(bytes); }
    } landed{*target.count, frame.size()};
    try {
        destination.segments->Append(frame, [&] { CheckStoreFolders(destination); });
    } catch (const CSegmentFailure& failure) {
        if (failure.kind != CSegmentFailure::CKind::notSynced) {
            // A record whose sync failed is whole in the segment and counted
            // until a relay takes it; the others are not there.
            target.count->Release(1, frame.size());
        }
        FailStore(folder, failure.what());
    } catch (...) {
        target.count->Release(1, frame.size());
        throw;
    }
}

bool CFileSpool::OpenExisting()
{
    if (root.IsOpen()) {
        return true;
    }
    CFolder opened;
    try {
        opened = OpenSpoolRoot(folder, false);
    } catch (const std::runtime_error& problem) {
        throw CSpoolRefusal(CSpoolRefusal::Kind::notSafe, problem.what());
    }
    if (!opened.IsOpen()) {
        return false;
    }
    const auto isMarked = [&] {
        try {
            return HasSpoolMarker(opened.Get(), folder);
        } catch (const std::runtime_error& problem) {
            throw CSpoolRefusal(CSpoolRefusal::Kind::notSafe, problem.what());
        }
    };
    if (!isMarked()) {
        const std::string enclosing = EnclosingSpool(folder);
        if (!enclosing.empty()) {
            throw CSpoolRefusal(CSpoolRefusal::Kind::inside,
                                folder + " is a folder inside the spool " + enclosing + ", not a spool", enclosing);
        }
        const CLayout layout = LayoutOf(opened.Get(), folder);
        if (!layout.hasDestinations && layout.problem.empty()) {
            return false; // empty: a spool being made, which is marked next
        }
        if (isMarked()) {
            // Marked, and filled, by a writer while it was walked.
            root = std::move(opened);
            return true;
        }
        if (layout.hasDestinations && layout.problem.empty()) {
            throw CSpoolRefusal(CSpoolRefusal::Kind::unmarked,
                                folder + " is laid out as a spool but has no " + spoolMarkerName + " marker");
        }
        throw CSpoolRefusal(CSpoolRefusal::Kind::notASpool,
                            folder + " is not a spool (no " + spoolMarkerName + " marker" +
                                (layout.problem.empty() ? std::string(")") : "; " + layout.problem + ")"));
    }
    root = std::move(opened);
    return true;
}

void CFileSpool::Adopt()
{
    try {
        if (!OpenExisting()) {
            throw CSpoolRefusal(CSpoolRefusal::Kind::notASpool, folder + " does not exist");
        }
        return; // a spool already
    } catch (const CSpoolRefusal& refusal) {
        if (refusal.kind != CSpoolRefusal::Kind::unmarked) {
            throw;
        }
    }
    try {
        CFolder opened = OpenSpoolRoot(folder, false);
        WriteSpoolMarker(opened.Get(), folder);
        root = std::move(opened);
    } catch (const std::runtime_error& problem) {
        throw CSpoolRefusal(CSpoolRefusal::Kind::notSafe, problem.what());
    }
}

std::vector<CSpoolEntry> CFileSpool::ListWaiting()
{
    std::vector<CSpoolEntry> entries;
    Walk([&](const std::string& destination, CMessageFolder kind, int, const std::vector<CFolderEntry>& found) {
        if (kind == CMessageFolder::fresh) {
            for (const CFolderEntry& entry : found) {
                entries.push_back(CSpoolEntry{destination, entry.name});
            }
        }
    });
    std::sort(entries.begin(), entries.end(), [](const CSpoolEntry& a, const CSpoolEntry& b) {
        return a.name != b.name ? a.name < b.name : a.destinationFolder < b.destinationFolder;
    });
    return entries;
}

bool CFileSpool::Claim(const CSpoolEntry& entry)
{
    for (int attempt = 0;; ++attempt) {
        const std::shared_ptr<CDestination> destination = Destination(entry.destinationFolder, false);
        if (destination == nullptr) {
            return false;
        }
        if (renameat(destination->fresh.Get(), entry.name.c_str(), destination->claimed.Get(), entry.name.c_str()) ==
            0) {
            return true;
        }
        const int error = errno;
        if (error == ENOENT && attempt == 0 && (destination->fresh.IsRemoved() || destination->claimed.IsRemoved())) {
            destinations.erase(entry.destinationFolder); // its folders were made again since
            continue;
        }
        if (error == ENOENT) {
            return false;
        }
        FailCall("claim", destination->shown + "/new/" + entry.name, error);
    }
}

SentMessage CFileSpool::ReadClaimed(const CSpoolEntry& entry)
{
    const std::shared_ptr<CDestination> destination = Destination(entry.destinationFolder, false);
    const std::string shown = folder + "/" + entry.destinationFolder + "/cur/" + entry.name;
    if (destination == nullptr) {
        throw std::runtime_error(shown + " is gone");
    }
    std::optional<SentMessage> message = WithContents(AddressedMessage(entry), destination->claimed.Get(), entry.name);
    if (!message) {
        throw CUndeliverableFile("it cannot be read: " + std::generic_category().message(ENOENT));
    }
    return std::move(*message);
}

const CFolder& CFileSpool::WaitingFolder(const std::string& relative)
{
    const auto found = waitingFolders.find(relative);
    if (found != waitingFolders.end()) {
        return found->second;
    }
    std::string shown;
    const CFolder current = DestinationFolder(relative, false, shown);
    CFolder fresh = current.IsOpen() ? OpenTrustedFolder(current.Get(), "new", false, shown + "/new") : CFolder();
    return waitingFolders.emplace(relative, std::move(fresh)).first->second;
}

std::optional<SentMessage> CFileSpool::ReadWaiting(const CSpoolEntry& entry)
{
    SentMessage message = AddressedMessage(entry);
    if (!root.IsOpen() && !OpenExisting()) {
        return std::nullopt;
    }
    const CFolder& fresh = WaitingFolder(entry.destinationFolder);
    if (!fresh.IsOpen()) {
        return std::nullopt;
    }
    return WithContents(std::move(message), fresh.Get(), entry.name);
}

void CFileSpool::RemoveClaimed(const CSpoolEntry& entry)
{
    const std::shared_ptr<CDestination> destination = Destination(entry.destinationFolder, false);
    const std::shared_ptr<CSpoolCount> counted = CountForMoves();
    std::optional<CSpoolCount::CMoveLock> moving;
    if (counted) {
        moving.emplace(*counted);
    }
    const std::uint64_t size = destination == nullptr ? 0 : SizeOf(destination->claimed.Get(), entry.name);
    if (destination == nullptr || unlinkat(destination->claimed.Get(), entry.name.c_str(), 0) != 0) {
        FailCall("remove the delivered", folder + "/" + entry.destinationFolder + "/cur/" + entry.name,
                 destination == nullptr ? ENOENT : errno);
    }
    if (counted) {
        counted->Release(1, size);
    }
}

void CFileSpool::Unclaim(const CSpoolEntry& entry)
{
    const std::shared_ptr<CDestination> destination = Destination(entry.destinationFolder, false);
    const std::shared_ptr<CSpoolCount> counted = CountForMoves();
    std::optional<CSpoolCount::CMoveLock> moving;
    if (counted) {
        moving.emplace(*counted); // back against the walks' order
    }
    if (destination == nullptr || renameat(destination->claimed.Get(), entry.name.c_str(), destination->fresh.Get(),
                                           entry.name.c_str()) != 0) {
        FailCall("give back", folder + "/" + entry.destinationFolder + "/cur/" + entry.name,
                 destination == nullptr ? ENOENT : errno);
    }
}

void CFileSpool::SetAside(const CSpoolEntry& entry, const std::string& reason)
{
    const std::string shown = folder + "/" + entry.destinationFolder + "/cur/" + entry.name;
    const std::shared_ptr<CDestination> destination = Destination(entry.destinationFolder, false);
    if (destination == nullptr) {
        FailCall("set aside", shown, ENOENT);
    }
    if (!destination->setAside.IsOpen()) {
        destination->setAside = OpenTrustedFolder(destination->self.Get(), "bad", true, destination->shown + "/bad");
    }
    const int bad = destination->setAside.Get();
    const std::shared_ptr<CSpoolCount> counted = CountForMoves();
    std::optional<CSpoolCount::CMoveLock> moving;
    if (counted) {
        moving.emplace(*counted);
    }
    const std::uint64_t size = SizeOf(destination->claimed.Get(), entry.name);
    if (renameat(destination->claimed.Get(), entry.name.c_str(), bad, entry.name.c_str()) != 0) {
        FailCall("set aside", shown, errno);
    }
    if (counted) {
        counted->Release(1, size); // bad/ does not count against the bounds
    }
    moving.reset();
    const std::string note = entry.name + noteSuffix;
    const std::string text = reason + "\n";
    const int file = openat(bad, note.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    const bool written = file >= 0 && write(file, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const int error = errno;
    if (file >= 0) {
        close(file);
    }
    if (!written) {
        FailCall("write the note", destination->shown + "/bad/" + note, error);
    }
}

std::size_t CFileSpool::ReclaimStale(std::chrono::seconds age)
{
    // A claim is a rename, which sets the file's change time: that is when it
    // was claimed.
    const std::time_t cutoff = RealTimeSeconds() - static_cast<std::time_t>(age.count());
    std::vector<CSpoolEntry> stale;
    Walk([&](const std::string& destination, CMessageFolder kind, int claimed, const std::vector<CFolderEntry>& found) {
        if (kind != CMessageFolder::claimed) {
            return;
        }
        for (const CFolderEntry& entry : found) {
            struct stat info {};
            if (fstatat(claimed, entry.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && info.st_ctime <= cutoff) {
                stale.push_back(CSpoolEntry{destination, entry.name});
            }
        }
    });
    std::size_t reclaimed = 0;
    for (const CSpoolEntry& entry : stale) {
        try {
            Unclaim(entry);
            ++reclaimed;
        } catch (const std::runtime_error& failure) {
            problems.push_back(failure.what());
        }
    }
    return reclaimed;
}

std::size_t CFileSpool::RemoveStaleTemporary(std::chrono::seconds age)
{
    const std::time_t cutoff = RealTimeSeconds() - static_cast<std::time_t>(age.count());
    std::size_t removed = 0;
    Walk([&](const std::string& destination, CMessageFolder kind, int tmp, const std::vector<CFolderEntry>& found) {
        if (kind != CMessageFolder::tmp) {
            return;
        }
        for (const CFolderEntry& entry : found) {
            struct stat info {};
            // A writer that died wrote nothing since: its file's last change.
            if (fstatat(tmp, entry.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || info.st_mtime > cutoff) {
                continue;
            }
            if (unlinkat(tmp, entry.name.c_str(), 0) == 0) {
                ++removed;
            } else if (errno != ENOENT) {
                problems.push_back("cannot remove the leftover " +
                                   SystemError(folder + "/" + destination + "/tmp/" + entry.name, errno));
            }
        }
    });
    if (removed > 0) {
        // Their writers died after counting them: count again.
        try {
            Recount();
        } catch (const std::runtime_error& problem) {
            problems.push_back(problem.what());
        }
    }
    return removed;
}

std::map<std::string, CSpoolCounts> CFileSpool::CountByDestination()
{
    std::map<std::string, CSpoolCounts> byDestination;
    Walk([&](const std::string& destination, CMessageFolder kind, int held, const std::vector<CFolderEntry>& found) {
        CSpoolCounts& counts = byDestination[destination];
        if (kind == CMessageFolder::log) {
            // Records after each segment's checkpoint wait, sent or not.
            MeasureLog(held, found, &counts);
            return;
        }
        for (const CFolderEntry& entry : found) {
            if (kind == CMessageFolder::setAside && !IsNote(entry.name)) {
                ++counts.setAside;
            }
            if (kind != CMessageFolder::fresh && kind != CMessageFolder::claimed) {
                continue;
            }
            struct stat info {};
            const bool regular =
                fstatat(held, entry.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode);
            const std::uint64_t size = regular ? static_cast<std::uint64_t>(info.st_size) : 0;
            if (kind == CMessageFolder::fresh) {
                ++counts.waiting;
                counts.waitingBytes += size;
                if (regular && (!counts.oldestWaiting || info.st_mtime < *counts.oldestWaiting)) {
                    counts.oldestWaiting = info.st_mtime;
                }
            } else {
                ++counts.claimed;
                counts.claimedBytes += size;
            }
        }
    });
    return byDestination;
}

CSpoolCounts CFileSpool::Count() { return TotalOf(CountByDestination()); }

CSpoolCounts TotalOf(const std::map<std::string, CSpoolCounts>& byDestination)
{
    CSpoolCounts total;
    for (const auto& [destination, counts] : byDestination) {
        total.waiting += counts.waiting;
        total.waitingBytes += counts.waitingBytes;
        if (counts.oldestWaiting && (!total.oldestWaiting || *counts.oldestWaiting < *total.oldestWaiting)) {
            total.oldestWaiting = counts.oldestWaiting;
        }
        total.claimed += counts.claimed;
        total.claimedBytes += counts.claimedBytes;
        total.held += counts.held;
        total.heldBytes += counts.heldBytes;
        if (counts.oldestHeld && (!total.oldestHeld || *counts.oldestHeld < *total.oldestHeld)) {
            total.oldestHeld = counts.oldestHeld;
        }
        total.setAside += counts.setAside;
    }
    return total;
}

std::pair<std::uint64_t, std::uint64_t> CFileSpool::Measure()
{
    std::pair<std::uint64_t, std::uint64_t> figures{0, 0};
    Walk([&](const std::string&, CMessageFolder kind, int held, const std::vector<CFolderEntry>& found) {
        if (kind == CMessageFolder::setAside) {
            return;
        }
        if (kind == CMessageFolder::log) {
            const auto segments = MeasureLog(held, found, nullptr);
            figures.first += segments.first;
            figures.second += segments.second;
            return;
        }
        for (const CFolderEntry& entry : found) {
            ++figures.first;
            figures.second += SizeOf(held, entry.name);
        }
    });
    return figures;
}

std::vector<std::string> CFileSpool::TakeProblems()
{
    std::vector<std::string> taken;
    taken.swap(problems);
    return taken;
}

} // namespace qel::messaging
