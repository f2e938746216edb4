#include "messaging/spool/segmentwriter.h"

#include "forksafety.h"
#include "messaging/transport/forkorder.h"

#include "messaging/spool/segmentfiles.h"
#include "messaging/spool/spoolfolders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace qel::messaging {

namespace {

std::int64_t SteadyNanoseconds()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Every segment open in this process, so that a child of a fork can close
// its copies. Segments are opened, locked and listed under one lock, and
// closed and struck off under it, so that a fork never finds a descriptor
// that is open and not listed (its child would hold the writer's lock for
// as long as it lives), nor a listed number that was closed.
struct COpenSegment {
    int* file;
    std::atomic<bool>* closing;
};

struct COpenSegments {
    std::mutex mutex;
    std::vector<COpenSegment> files;
};

COpenSegments& OpenSegments()
{
    static COpenSegments* segments = new COpenSegments(); // outlives every static destructor
    return *segments;
}

long SystemWrite(int file, const void* data, std::size_t size) { return write(file, data, size); }

int SystemDatasync(int file) { return fdatasync(file); }

} // namespace

CSegmentCalls& SegmentCalls()
{
    static CSegmentCalls calls{&SystemWrite, &SystemDatasync};
    return calls;
}

struct CSegmentWriter::CSegment {
    int file = -1;
    std::string shown;
    std::int64_t openedAt = 0; // steady clock, nanoseconds
    std::atomic<std::uint64_t> written{0}; // bytes of whole records appended
    std::atomic<bool> closing{false};      // failed, or the fork's child: never written again

    // Group commit: one thread at a time syncs for every record written by
    // then; the others wait for the end it reached.
    std::mutex syncMutex;
    std::condition_variable syncDone;
    bool syncing = false;
    std::uint64_t synced = 0;
    std::string syncFailure; // set once, for good

    ~CSegment()
    {
        COpenSegments& segments = OpenSegments();
        const std::lock_guard<std::mutex> lock(segments.mutex);
        segments.files.erase(std::remove_if(segments.files.begin(), segments.files.end(),
                                            [&](const COpenSegment& open) { return open.file == &file; }),
                             segments.files.end());
        if (file >= 0) {
            close(file); // the writer's lock ends with it
        }
    }
};

CSegmentWriter::CSegmentWriter(int log, std::string shownLog, CSegmentPolicy policy)
    : log(log), shownLog(std::move(shownLog)), policy(policy)
{
    platform::EnsureForkSafety();
}

CSegmentWriter::~CSegmentWriter() = default;

void CSegmentWriter::Close()
{
    const std::unique_lock<std::shared_mutex> lock(mutex);
    current.reset();
}

bool CSegmentWriter::CloseIfRemoved()
{
    const std::shared_lock<std::shared_mutex> lock(mutex);
    struct stat info {};
    if (current == nullptr || fstat(current->file, &info) != 0 || info.st_nlink != 0) {
        return false;
    }
    current->closing.store(true, std::memory_order_relaxed);
    return true;
}

std::string CSegmentWriter::OpenName()
{
    const std::shared_lock<std::shared_mutex> lock(mutex);
    return current == nullptr ? std::string() : current->shown.substr(shownLog.size() + 1);
}

bool CSegmentWriter::TryAppend(const std::string& frame)
{
    const std::shared_lock<std::shared_mutex> lock(mutex);
    CSegment* segment = current.get();
    if (segment == nullptr || segment->closing.load(std::memory_order_relaxed) ||
        segment->written.load(std::memory_order_relaxed) >= policy.maxBytes ||
        SteadyNanoseconds() - segment->openedAt >= policy.maxAge.count()) {
        return false;
    }
    const CSegmentCalls& calls = SegmentCalls();
    long count = 0;
    do {
        count = calls.write(segment->file, frame.data(), frame.size());
    } while (count < 0 && errno == EINTR);
    if (count != static_cast<long>(frame.size())) {
        // Never completed by a second write: another thread's record may
        // follow already. The torn end stays for the reader to set aside.
        const int error = errno;
        segment->closing.store(true, std::memory_order_relaxed);
        throw CSegmentFailure(count < 0 ? "cannot write " + SystemError(segment->shown, error)
                                        : "cannot write " + segment->shown + ": only " + std::to_string(count) +
                                              " of " + std::to_string(frame.size()) +
                                              " bytes were written (is the disk full?)",
                              CSegmentFailure::CKind::notWritten);
    }
    const std::uint64_t end =
        segment->written.fetch_add(frame.size(), std::memory_order_release) + frame.size();
    if (!policy.fsync) {
        return true;
    }
    std::unique_lock<std::mutex> syncLock(segment->syncMutex);
    while (true) {
        if (!segment->syncFailure.empty()) {
            throw CSegmentFailure(segment->syncFailure, CSegmentFailure::CKind::notSynced);
        }
        if (segment->synced >= end) {
            return true;
        }
        if (segment->syncing) {
            segment->syncDone.wait(syncLock);
            continue;
        }
        // This thread syncs for all that were written by now, its own
        // record among them.
        segment->syncing = true;
        const std::uint64_t target = segment->written.load(std::memory_order_acquire);
        syncLock.unlock();
        const int result = calls.fdatasync(segment->file);
        const int error = errno;
        syncLock.lock();
        segment->syncing = false;
        if (result == 0) {
            segment->synced = std::max(segment->synced, target);
        } else {
            // The kernel may have dropped the pages it could not write and
            // report success to a second try: none is made, and the file is
            // written no more.
            segment->syncFailure = "cannot sync " + SystemError(segment->shown, error);
            segment->closing.store(true, std::memory_order_relaxed);
        }
        segment->syncDone.notify_all();
    }
}

void CSegmentWriter::Append(const std::string& frame, const std::function<void()>& beforeOpen)
{
    while (!TryAppend(frame)) {
        const std::unique_lock<std::shared_mutex> lock(mutex);
        if (current != nullptr &&
            (current->closing.load(std::memory_order_relaxed) ||
             current->written.load(std::memory_order_relaxed) >= policy.maxBytes ||
             SteadyNanoseconds() - current->openedAt >= policy.maxAge.count())) {
            current.reset();
        }
        if (current != nullptr) {
            continue; // opened by another thread meanwhile
        }
        beforeOpen();
        auto segment = std::make_unique<CSegment>();
        {
            COpenSegments& segments = OpenSegments();
            const std::lock_guard<std::mutex> listed(segments.mutex);
            // A reader that meets the new segment before its lock is taken
            // seals it as finished (segmentfiles.h): that one is left to the
            // reader, empty, and another is made.
            for (int attempt = 0;; ++attempt) {
                const std::string name = NextSegmentStem() + segmentSuffix;
                segment->shown = shownLog + "/" + name;
                segment->file = openat(log, name.c_str(),
                                       O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
                if (segment->file < 0) {
                    if (errno == EEXIST && attempt < 3) {
                        continue;
                    }
                    throw CSegmentFailure("cannot create " + SystemError(segment->shown, errno),
                                          CSegmentFailure::CKind::notWritten);
                }
                if (SegmentCalls().created != nullptr) {
                    SegmentCalls().created(segment->file);
                }
                bool locked = false;
                try {
                    locked = LockNewSegment(log, name, segment->file);
                } catch (const std::runtime_error& problem) {
                    unlinkat(log, name.c_str(), 0);
                    close(segment->file);
                    segment->file = -1;
                    throw CSegmentFailure("cannot write " + segment->shown + ": " + problem.what(),
                                          CSegmentFailure::CKind::notWritten);
                }
                if (locked) {
                    break;
                }
                close(segment->file);
                segment->file = -1;
                if (attempt == 3) {
                    throw CSegmentFailure("cannot write " + segment->shown + ": a reader took it before it was locked",
                                          CSegmentFailure::CKind::notWritten);
                }
            }
            segments.files.push_back(COpenSegment{&segment->file, &segment->closing});
        }
        if (policy.fsync && fsync(log) != 0) {
            // The segment's name would not survive a power loss.
            throw CSegmentFailure("cannot sync " + SystemError(shownLog, errno), CSegmentFailure::CKind::notWritten);
        }
        segment->openedAt = SteadyNanoseconds();
        current = std::move(segment);
    }
}

// Before the fork, no segment is being opened or closed; the child closes
// its copies of them all (the open file descriptions, and the writer's
// locks on them, stay the parent's) and never writes to them: its
// transports are its own, and open segments of their own.
static CForkHooks SegmentWriterForkHooks()
{
    return {[] { OpenSegments().mutex.lock(); }, [] { OpenSegments().mutex.unlock(); },
            [] {
                COpenSegments& segments = OpenSegments();
                for (const COpenSegment& open : segments.files) {
                    close(*open.file);
                    *open.file = -1;
                    open.closing->store(true, std::memory_order_relaxed);
                }
                segments.files.clear();
                segments.mutex.unlock();
            }};
}
const platform::CForkHooksRegistration segmentWriterForkHooksRegistered{forkOrderOpenSegments, SegmentWriterForkHooks()};

} // namespace qel::messaging
