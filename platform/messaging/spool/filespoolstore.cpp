// The file spool's stores: what a store writes through, the room it takes
// against the shared count, and the record it appends.
#include "messaging/spool/filespool.h"

#include "messaging/spool/recordframe.h"
#include "messaging/spool/recordid.h"
#include "messaging/spool/segmentfiles.h"
#include "textconversion.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>

namespace qel::messaging {

namespace {

// How often a store that finds the spool full walks it again.
constexpr std::chrono::milliseconds remeasureInterval{1000};

[[noreturn]] void FailStore(const std::string& folder, const std::string& what)
{
    throw std::runtime_error("cannot store the message in the spool folder " + folder + ": " + what);
}

// The contents as UTF-8 (the converter takes runs of ASCII, nearly all of a
// document, eight units at a time).
std::string MessageBytes(const std::u16string& contents) { return platform::Utf16ToUtf8(contents); }

} // namespace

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
    if (now < due || !storeLock.nextCountCheck.compare_exchange_strong(due, now + Nanoseconds(countCheckInterval),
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
        if (!lastRecount || now - *lastRecount >= Nanoseconds(remeasureInterval)) {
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
    destination->nextFolderCheck.store(steadyClock() + Nanoseconds(folderCheckInterval),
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
                          due, now + Nanoseconds(folderCheckInterval), std::memory_order_relaxed)) {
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

} // namespace qel::messaging
