#include "messaging/spool/spoolcount.h"

#include "forksafety.h"
#include "messaging/transport/forkorder.h"

#include "messaging/spool/spoolfolders.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>
#include <cstdio>
#include <stdexcept>
#include <system_error>

namespace qel::messaging {

// The file's contents. The magic is written last, once the figures are in.
struct CSpoolCount::CLayout {
    std::atomic<std::uint64_t> magic;
    std::atomic<std::uint64_t> boot; // the boot the figures were taken in
    // Signed, so that a message removed that was never counted (added by
    // hand) takes them below zero rather than round to the largest figure;
    // read as zero there.
    std::atomic<std::int64_t> files;
    std::atomic<std::int64_t> bytes;
    // Of those, what the stores of each process have reserved and not yet
    // written: a walk cannot see them, and adds them. A process owns the
    // slot whose lock byte it holds (an open file description lock, which
    // ends with the process), so that what a killed writer left is not
    // added.
    struct CPending {
        std::atomic<std::int64_t> files;
        std::atomic<std::int64_t> bytes;
    };
    CPending pending[pendingSlots];
};

namespace {

// The lock byte of pending slot `slot` (beyond the end of the file).
struct flock PendingLock(short type, int slot)
{
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = static_cast<off_t>(sizeof(CSpoolCount::CLayout)) + slot;
    lock.l_len = 1;
    return lock;
}

constexpr std::uint64_t countMagic = 0x31746e636d787675; // "uvxmcnt1"
// Written over the magic of a count that is replaced while processes may
// still use it: each of them goes over to the new one at its next store.
constexpr std::uint64_t retiredMagic = 0x64657269746572; // "retired"

// Figures beyond these make no sense for a spool (a trillion messages, 64
// PiB): they were written by hand, and a walk makes them again.
constexpr std::int64_t maxSensibleFiles = std::int64_t{1} << 40;
constexpr std::int64_t maxSensibleBytes = std::int64_t{1} << 56;

bool MakeSense(std::int64_t files, std::int64_t bytes)
{
    return files >= 0 && bytes >= 0 && files <= maxSensibleFiles && bytes <= maxSensibleBytes;
}

// Every process that uses a count holds a read lock on this byte of the
// spool's marker file (an open file description lock: the kernel drops it
// with the process). One that makes the count anew waits for them to let
// go of the count it replaces, so that none stores against it meanwhile.
constexpr off_t countUsersByte = 1;
// How long that wait lasts at most: a user stores against the count it
// holds for at most the interval in which stores check that it is still the
// spool's (a second), then lets go. One that does not store meanwhile checks
// before its next store.
constexpr std::chrono::milliseconds maxUsersWait{1200};

bool LockUsersByte(int marker, short type, bool wait)
{
    if (marker < 0) {
        return true;
    }
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = countUsersByte;
    lock.l_len = 1;
    while (fcntl(marker, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) != 0) {
        if (errno != EINTR) {
            return errno != EAGAIN && errno != EACCES; // no locks there: go on without
        }
    }
    return true;
}

// The spool's marker file, opened for its lock (`access`: O_RDONLY for a
// read lock, O_RDWR for a write lock); -1 when it cannot be (a root without
// a marker, or one that is not a regular file).
int OpenMarker(int root, int access = O_RDONLY)
{
    struct stat named {};
    if (fstatat(root, spoolMarkerName, &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode)) {
        return -1;
    }
    const int marker = openat(root, spoolMarkerName, access | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat info {};
    if (marker >= 0 && (fstat(marker, &info) != 0 || !S_ISREG(info.st_mode))) {
        close(marker);
        return -1;
    }
    return marker;
}

// Waits until no process holds a count of this spool (but for a user that
// does not store), at most maxUsersWait.
void WaitForCountUsers(int root)
{
    const int marker = OpenMarker(root, O_RDWR);
    if (marker < 0) {
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + maxUsersWait;
    while (!LockUsersByte(marker, F_WRLCK, false) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    close(marker); // and with it the lock, if it was taken
}

static_assert(std::atomic<std::uint64_t>::is_always_lock_free && std::atomic<std::int64_t>::is_always_lock_free,
              "the shared count needs lock-free atomics, which work across processes");
static_assert(sizeof(std::atomic<std::uint64_t>) == sizeof(std::uint64_t), "atomics as wide as their values");

// Identifies this boot of the system (FNV-1a of the kernel's boot id), so
// that figures a crash left behind, perhaps never written out, are not
// taken for true. Zero where the system does not say.
std::uint64_t BootId()
{
    static const std::uint64_t id = [] {
        std::uint64_t hash = 0;
        if (std::FILE* file = std::fopen("/proc/sys/kernel/random/boot_id", "re")) {
            hash = 14695981039346656037u;
            for (int c = std::fgetc(file); c != EOF && c != '\n'; c = std::fgetc(file)) {
                hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211u;
            }
            std::fclose(file);
        }
        return hash;
    }();
    return id;
}

std::uint64_t AtLeastZero(std::int64_t value) { return value < 0 ? 0 : static_cast<std::uint64_t>(value); }

// Holds an exclusive flock on the root while it lives, so that one process
// at a time rebuilds or recounts. Where the file system takes no locks, it
// goes on without: two recounts at once may then leave the figures off by
// what the spool held drifted.
class CRootLock {
public:
    explicit CRootLock(int root) : root(root)
    {
        while (flock(root, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~CRootLock() { flock(root, LOCK_UN); }
    CRootLock(const CRootLock&) = delete;
    CRootLock& operator=(const CRootLock&) = delete;

private:
    int root;
};

[[noreturn]] void Refuse(const std::string& shown, const std::string& what, int error)
{
    throw std::runtime_error(shown + " " + what + ": " + std::generic_category().message(error));
}

} // namespace

static CForkHooks SpoolCountForkHooks()
{
    return {[] { BootId(); }, [] {}, [] {}};
}
const platform::CForkHooksRegistration spoolCountForkHooksRegistered{forkOrderSpoolCount, SpoolCountForkHooks()};

// Mappings of counts replaced while this object used them, kept until it
// goes (a thread may still be reading one).
struct CSpoolCount::CReplaced {
    std::vector<std::pair<CLayout*, int>> mappings;
};

CSpoolCount::CSpoolCount(int root, int file, CLayout* layout)
    : root(root), marker(OpenMarker(root)), file(file), layout(layout), replaced(new CReplaced)
{
}

CSpoolCount::~CSpoolCount()
{
    munmap(layout.load(), sizeof(CLayout));
    close(file.load());
    for (const auto& [mapping, descriptor] : replaced->mappings) {
        munmap(mapping, sizeof(CLayout));
        close(descriptor);
    }
    delete replaced;
    if (marker >= 0) {
        close(marker);
    }
    close(root);
}

namespace {

CSpoolCount::CLayout* MapCount(int file)
{
    void* mapped = mmap(nullptr, sizeof(CSpoolCount::CLayout), PROT_READ | PROT_WRITE, MAP_SHARED, file, 0);
    return mapped == MAP_FAILED ? nullptr : static_cast<CSpoolCount::CLayout*>(mapped);
}

// The count file there, if it can be trusted: a regular file of this user,
// private, linked once, of the layout's size, with the magic, figures that
// make sense and taken in this boot. One that is a count but fails the rest
// is retired, so that whoever still uses it goes over to the one that
// replaces it. `unusable` and `openError` say why it was not taken.
std::pair<int, CSpoolCount::CLayout*> TrustedCount(int root, std::string& unusable, int& openError)
{
    // Only a regular file is opened at all (a device may do something
    // when opened); what is opened is checked again.
    struct stat named {};
    if (fstatat(root, spoolCountName, &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode)) {
        return {-1, nullptr};
    }
    const int file = openat(root, spoolCountName, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (file < 0) {
        unusable = "cannot be opened for writing";
        openError = errno;
        return {-1, nullptr};
    }
    unusable = "cannot be trusted (not a private count file of this user, not of this boot, or with figures "
               "that make no sense)";
    struct stat info {};
    CSpoolCount::CLayout* layout = nullptr;
    if (fstat(file, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == geteuid() && (info.st_mode & 077) == 0 &&
        info.st_nlink == 1 && info.st_size == static_cast<off_t>(sizeof(CSpoolCount::CLayout))) {
        layout = MapCount(file);
    }
    if (layout != nullptr && layout->magic.load(std::memory_order_acquire) == countMagic) {
        if (layout->boot.load(std::memory_order_relaxed) == BootId() &&
            MakeSense(layout->files.load(std::memory_order_relaxed), layout->bytes.load(std::memory_order_relaxed))) {
            return {file, layout};
        }
        layout->magic.store(retiredMagic, std::memory_order_seq_cst);
    }
    if (layout != nullptr) {
        munmap(layout, sizeof(CSpoolCount::CLayout));
    }
    close(file);
    return {-1, nullptr};
}

} // namespace

std::shared_ptr<CSpoolCount> CSpoolCount::Open(int root, const std::string& shownRoot,
                                               const std::function<CSpoolFigures()>& walk)
{
    const std::string shown = shownRoot + "/" + spoolCountName;
    // The count keeps a descriptor of the root of its own: it outlives the
    // spool's folders when they are opened again.
    const auto make = [&](std::pair<int, CLayout*> opened) {
        const int own = fcntl(root, F_DUPFD_CLOEXEC, 0);
        if (own < 0) {
            const int error = errno;
            munmap(opened.second, sizeof(CLayout));
            close(opened.first);
            Refuse(shown, "cannot be opened", error);
        }
        std::shared_ptr<CSpoolCount> count(new CSpoolCount(own, opened.first, opened.second));
        count->TakePendingSlot();
        return count;
    };
    // Why the file there was not used, for the text if it cannot be
    // replaced either: what it is, or the error that opening it met.
    std::string unusable = "is not a regular file";
    int openError = 0;
    const auto inUse = [&](std::shared_ptr<CSpoolCount> count) {
        LockUsersByte(count->marker, F_RDLCK, true);
        return count;
    };
    if (const auto opened = TrustedCount(root, unusable, openError); opened.second != nullptr) {
        return inUse(make(opened));
    }
    const CRootLock lock(root);
    if (const auto opened = TrustedCount(root, unusable, openError); opened.second != nullptr) {
        return inUse(make(opened)); // another process made it while this one waited
    }
    // Made afresh. What is there goes first: unlinkat removes a link itself,
    // never what it points to, and never writes into another file.
    if (unlinkat(root, spoolCountName, 0) != 0 && errno != ENOENT) {
        const int error = errno;
        if (openError == error) {
            Refuse(shown, "can be neither opened for writing nor replaced", error);
        }
        if (openError != 0) {
            Refuse(shown, unusable + " (" + std::generic_category().message(openError) + ") and cannot be replaced",
                   error);
        }
        Refuse(shown, unusable + " and cannot be replaced", error);
    }
    const int file = openat(root, spoolCountName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (file < 0) {
        Refuse(shown, "cannot be made", errno);
    }
    CLayout* layout = nullptr;
    if (fchmod(file, 0600) != 0 || ftruncate(file, sizeof(CLayout)) != 0 || (layout = MapCount(file)) == nullptr) {
        const int error = errno;
        close(file);
        unlinkat(root, spoolCountName, 0);
        Refuse(shown, "cannot be made", error);
    }
    // Until the magic is in, others that open it wait for this lock; if the
    // walk fails, the next one to open it makes it again.
    std::shared_ptr<CSpoolCount> count = make({file, layout});
    // Processes that still store against the count this one replaces (it
    // was removed, or found unsound) would take room this walk does not see:
    // they let go first.
    WaitForCountUsers(root);
    const CSpoolFigures figures = walk();
    layout->boot.store(BootId(), std::memory_order_relaxed);
    layout->files.store(static_cast<std::int64_t>(figures.first), std::memory_order_relaxed);
    layout->bytes.store(static_cast<std::int64_t>(figures.second), std::memory_order_relaxed);
    layout->magic.store(countMagic, std::memory_order_release);
    return inUse(count);
}

std::optional<CSpoolFigures> CSpoolCount::Peek(int root)
{
    struct stat named {};
    if (fstatat(root, spoolCountName, &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode)) {
        return std::nullopt;
    }
    const int file = openat(root, spoolCountName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (file < 0) {
        return std::nullopt;
    }
    struct stat info {};
    std::uint64_t words[4] = {};
    const bool read = fstat(file, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == geteuid() &&
                      (info.st_mode & 077) == 0 && info.st_nlink == 1 &&
                      info.st_size == static_cast<off_t>(sizeof(CLayout)) &&
                      pread(file, words, sizeof words, 0) == static_cast<ssize_t>(sizeof words);
    close(file);
    const auto files = static_cast<std::int64_t>(words[2]);
    const auto bytes = static_cast<std::int64_t>(words[3]);
    if (!read || words[0] != countMagic || words[1] != BootId() || !MakeSense(files, bytes)) {
        return std::nullopt;
    }
    return CSpoolFigures{static_cast<std::uint64_t>(files), static_cast<std::uint64_t>(bytes)};
}

bool CSpoolCount::Follow(CLayout* seen)
{
    const std::lock_guard<std::mutex> lock(following);
    if (layout.load(std::memory_order_acquire) != seen) {
        return true; // another thread went over already
    }
    // This process no longer uses the old count: one that makes the new one
    // need not wait for it.
    LockUsersByte(marker, F_UNLCK, false);
    std::string unusable;
    int openError = 0;
    std::pair<int, CLayout*> opened = TrustedCount(root, unusable, openError);
    if (opened.second == nullptr) {
        const CRootLock making(root); // until the one who makes it is done
        opened = TrustedCount(root, unusable, openError);
    }
    LockUsersByte(marker, F_RDLCK, true);
    if (opened.second == nullptr) {
        return false;
    }
    replaced->mappings.emplace_back(seen, file.load());
    file.store(opened.first);
    layout.store(opened.second, std::memory_order_release);
    // Stores under way are kept in a slot of the new count from now on.
    slot = -1;
    TakePendingSlot();
    return true;
}

bool CSpoolCount::Reserve(std::uint64_t bytes, std::uint64_t maxFiles, std::uint64_t maxBytes)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        CLayout* at = layout.load(std::memory_order_acquire);
        if (at->magic.load(std::memory_order_acquire) != countMagic) {
            if (Follow(at)) {
                continue;
            }
            return false;
        }
        // Figures that make no sense (a negative one, written by hand or
        // left by messages removed that were never counted) say full, so
        // that the store walks the spool and counts it again.
        std::int64_t files = at->files.load(std::memory_order_relaxed);
        do {
            if (files < 0 || files > maxSensibleFiles || static_cast<std::uint64_t>(files) + 1 > maxFiles) {
                return false;
            }
        } while (!at->files.compare_exchange_weak(files, files + 1, std::memory_order_relaxed));
        std::int64_t held = at->bytes.load(std::memory_order_relaxed);
        do {
            if (held < 0 || held > maxSensibleBytes || static_cast<std::uint64_t>(held) + bytes > maxBytes) {
                at->files.fetch_sub(1, std::memory_order_relaxed);
                return false;
            }
        } while (!at->bytes.compare_exchange_weak(held, held + static_cast<std::int64_t>(bytes),
                                                  std::memory_order_relaxed));
        if (at->magic.load(std::memory_order_seq_cst) == countMagic) {
            if (const int own = slot.load(); own >= 0) {
                at->pending[own].files.fetch_add(1, std::memory_order_relaxed);
                at->pending[own].bytes.fetch_add(static_cast<std::int64_t>(bytes), std::memory_order_relaxed);
            }
            return true;
        }
        // Retired meanwhile: counted in the new one instead.
        Release(1, bytes);
        if (!Follow(at)) {
            return false;
        }
    }
    return false;
}

void CSpoolCount::Landed(std::uint64_t bytes)
{
    CLayout* at = layout.load(std::memory_order_acquire);
    if (const int own = slot.load(); own >= 0) {
        at->pending[own].files.fetch_sub(1, std::memory_order_relaxed);
        at->pending[own].bytes.fetch_sub(static_cast<std::int64_t>(bytes), std::memory_order_relaxed);
    }
}

void CSpoolCount::TakePendingSlot()
{
    for (int candidate = 0; candidate < pendingSlots; ++candidate) {
        struct flock lock = PendingLock(F_WRLCK, candidate);
        if (fcntl(file.load(), F_OFD_SETLK, &lock) == 0) {
            // What a process that is gone left here is not pending any more.
            CLayout* at = layout.load(std::memory_order_acquire);
            at->pending[candidate].files.store(0, std::memory_order_relaxed);
            at->pending[candidate].bytes.store(0, std::memory_order_relaxed);
            slot = candidate;
            return;
        }
    }
    // All taken (or no locks here): this process's stores under way are
    // not added by walks, which may then err low by those.
}

std::pair<std::int64_t, std::int64_t> CSpoolCount::Pending() const
{
    std::pair<std::int64_t, std::int64_t> pending{0, 0};
    const CLayout* at = layout.load(std::memory_order_acquire);
    for (int candidate = 0; candidate < pendingSlots; ++candidate) {
        struct flock lock = PendingLock(F_WRLCK, candidate);
        if (candidate != slot && (fcntl(file.load(), F_OFD_GETLK, &lock) != 0 || lock.l_type == F_UNLCK)) {
            continue; // no process owns it
        }
        pending.first += std::max<std::int64_t>(at->pending[candidate].files.load(std::memory_order_relaxed), 0);
        pending.second += std::max<std::int64_t>(at->pending[candidate].bytes.load(std::memory_order_relaxed), 0);
    }
    return pending;
}

void CSpoolCount::Release(std::uint64_t files, std::uint64_t bytes)
{
    CLayout* at = layout.load(std::memory_order_acquire);
    at->files.fetch_sub(static_cast<std::int64_t>(files), std::memory_order_relaxed);
    at->bytes.fetch_sub(static_cast<std::int64_t>(bytes), std::memory_order_relaxed);
}

void CSpoolCount::Add(std::uint64_t files, std::uint64_t bytes)
{
    CLayout* at = layout.load(std::memory_order_acquire);
    at->files.fetch_add(static_cast<std::int64_t>(files), std::memory_order_relaxed);
    at->bytes.fetch_add(static_cast<std::int64_t>(bytes), std::memory_order_relaxed);
}

CSpoolFigures CSpoolCount::Figures() const
{
    const CLayout* at = layout.load(std::memory_order_acquire);
    return {AtLeastZero(at->files.load(std::memory_order_relaxed)),
            AtLeastZero(at->bytes.load(std::memory_order_relaxed))};
}

bool CSpoolCount::IsSound() const
{
    const CLayout* at = layout.load(std::memory_order_acquire);
    return at->magic.load(std::memory_order_acquire) == countMagic &&
           MakeSense(at->files.load(std::memory_order_relaxed), at->bytes.load(std::memory_order_relaxed));
}

void CSpoolCount::Recount(const std::function<CSpoolFigures()>& walk)
{
    // A relay that only takes away never stores, so never checks otherwise
    // that its count is still the spool's.
    CLayout* seen = layout.load(std::memory_order_acquire);
    if (seen->magic.load(std::memory_order_acquire) != countMagic || !IsCurrent()) {
        Follow(seen);
    }
    const CRootLock lock(root);
    CLayout* at = layout.load(std::memory_order_acquire);
    // What changes while the walk runs stays in the figures: only the
    // difference between the walk and the figures before it is applied.
    // Reservations not yet written when it starts are not on disk for the
    // walk to find (or are found, and counted twice: the figures err high).
    const std::int64_t files = at->files.load(std::memory_order_relaxed);
    const std::int64_t bytes = at->bytes.load(std::memory_order_relaxed);
    const auto [pendingFiles, pendingBytes] = Pending();
    const CSpoolFigures found = walk();
    at->files.fetch_add(static_cast<std::int64_t>(found.first) + pendingFiles - files, std::memory_order_relaxed);
    at->bytes.fetch_add(static_cast<std::int64_t>(found.second) + pendingBytes - bytes, std::memory_order_relaxed);
}

CSpoolCount::CMoveLock::CMoveLock(const CSpoolCount& count) : root(count.root)
{
    while (flock(root, LOCK_SH) != 0 && errno == EINTR) {
    }
}

CSpoolCount::CMoveLock::~CMoveLock() { flock(root, LOCK_UN); }

bool CSpoolCount::IsCurrent()
{
    struct stat named {};
    struct stat mine {};
    if (fstatat(root, spoolCountName, &named, AT_SYMLINK_NOFOLLOW) == 0 && fstat(file.load(), &mine) == 0 &&
        named.st_dev == mine.st_dev && named.st_ino == mine.st_ino) {
        return true;
    }
    // Removed, or made anew: every process still using this one goes over
    // to the new one at its next store, and this one lets go of it.
    layout.load(std::memory_order_acquire)->magic.store(retiredMagic, std::memory_order_seq_cst);
    LockUsersByte(marker, F_UNLCK, false);
    return false;
}

} // namespace qel::messaging
