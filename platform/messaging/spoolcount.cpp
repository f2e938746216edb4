#include "messaging/spoolcount.h"

#include "forksafety.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

CForkHooks SpoolCountForkHooks()
{
    return {[] { BootId(); }, [] {}, [] {}};
}

CSpoolCount::CSpoolCount(int root, int file, CLayout* layout) : root(root), file(file), layout(layout) {}

CSpoolCount::~CSpoolCount()
{
    munmap(layout, sizeof(CLayout));
    close(file);
    close(root);
}

std::shared_ptr<CSpoolCount> CSpoolCount::Open(int root, const std::string& shownRoot,
                                               const std::function<CSpoolFigures()>& walk)
{
    const std::string shown = shownRoot + "/" + spoolCountName;
    const auto map = [](int file) -> CLayout* {
        void* mapped = mmap(nullptr, sizeof(CLayout), PROT_READ | PROT_WRITE, MAP_SHARED, file, 0);
        return mapped == MAP_FAILED ? nullptr : static_cast<CLayout*>(mapped);
    };
    // The count keeps a descriptor of the root of its own: it outlives the
    // spool's folders when they are opened again.
    const auto make = [&](int file, CLayout* layout) {
        const int own = fcntl(root, F_DUPFD_CLOEXEC, 0);
        if (own < 0) {
            const int error = errno;
            munmap(layout, sizeof(CLayout));
            close(file);
            Refuse(shown, "cannot be opened", error);
        }
        std::shared_ptr<CSpoolCount> count(new CSpoolCount(own, file, layout));
        count->TakePendingSlot();
        return count;
    };
    // Why the file there was not used, for the text if it cannot be
    // replaced either: what it is, or the error that opening it met.
    std::string unusable = "is not a regular file";
    int openError = 0;
    // The file there, if it can be trusted: a regular file of this user,
    // private, linked once, of the layout's size, with the magic, and
    // figures taken in this boot.
    const auto tryExisting = [&]() -> std::shared_ptr<CSpoolCount> {
        // Only a regular file is opened at all (a device may do something
        // when opened); what is opened is checked again.
        struct stat named {};
        if (fstatat(root, spoolCountName, &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode)) {
            return nullptr;
        }
        const int file = openat(root, spoolCountName, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (file < 0) {
            unusable = "cannot be opened for writing";
            openError = errno;
            return nullptr;
        }
        unusable = "cannot be trusted (not a private count file of this user, or not of this boot)";
        struct stat info {};
        CLayout* layout = nullptr;
        if (fstat(file, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == geteuid() &&
            (info.st_mode & 077) == 0 && info.st_nlink == 1 &&
            info.st_size == static_cast<off_t>(sizeof(CLayout))) {
            layout = map(file);
        }
        if (layout != nullptr && layout->magic.load(std::memory_order_acquire) == countMagic &&
            layout->boot.load(std::memory_order_relaxed) == BootId()) {
            return make(file, layout);
        }
        if (layout != nullptr) {
            munmap(layout, sizeof(CLayout));
        }
        close(file);
        return nullptr;
    };
    if (std::shared_ptr<CSpoolCount> count = tryExisting()) {
        return count;
    }
    const CRootLock lock(root);
    if (std::shared_ptr<CSpoolCount> count = tryExisting()) {
        return count; // another process made it while this one waited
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
    if (fchmod(file, 0600) != 0 || ftruncate(file, sizeof(CLayout)) != 0 || (layout = map(file)) == nullptr) {
        const int error = errno;
        close(file);
        unlinkat(root, spoolCountName, 0);
        Refuse(shown, "cannot be made", error);
    }
    // Until the magic is in, others that open it wait for this lock; if the
    // walk fails, the next one to open it makes it again.
    std::shared_ptr<CSpoolCount> count = make(file, layout);
    const CSpoolFigures figures = walk();
    layout->boot.store(BootId(), std::memory_order_relaxed);
    layout->files.store(static_cast<std::int64_t>(figures.first), std::memory_order_relaxed);
    layout->bytes.store(static_cast<std::int64_t>(figures.second), std::memory_order_relaxed);
    layout->magic.store(countMagic, std::memory_order_release);
    return count;
}

bool CSpoolCount::Reserve(std::uint64_t bytes, std::uint64_t maxFiles, std::uint64_t maxBytes)
{
    std::int64_t files = layout->files.load(std::memory_order_relaxed);
    do {
        if (AtLeastZero(files) + 1 > maxFiles) {
            return false;
        }
    } while (!layout->files.compare_exchange_weak(files, files + 1, std::memory_order_relaxed));
    std::int64_t held = layout->bytes.load(std::memory_order_relaxed);
    do {
        if (AtLeastZero(held) + bytes > maxBytes) {
            layout->files.fetch_sub(1, std::memory_order_relaxed);
            return false;
        }
    } while (!layout->bytes.compare_exchange_weak(held, held + static_cast<std::int64_t>(bytes),
                                                  std::memory_order_relaxed));
    if (slot >= 0) {
        layout->pending[slot].files.fetch_add(1, std::memory_order_relaxed);
        layout->pending[slot].bytes.fetch_add(static_cast<std::int64_t>(bytes), std::memory_order_relaxed);
    }
    return true;
}

void CSpoolCount::Landed(std::uint64_t bytes)
{
    if (slot >= 0) {
        layout->pending[slot].files.fetch_sub(1, std::memory_order_relaxed);
        layout->pending[slot].bytes.fetch_sub(static_cast<std::int64_t>(bytes), std::memory_order_relaxed);
    }
}

void CSpoolCount::TakePendingSlot()
{
    for (int candidate = 0; candidate < pendingSlots; ++candidate) {
        struct flock lock = PendingLock(F_WRLCK, candidate);
        if (fcntl(file, F_OFD_SETLK, &lock) == 0) {
            // What a process that is gone left here is not pending any more.
            layout->pending[candidate].files.store(0, std::memory_order_relaxed);
            layout->pending[candidate].bytes.store(0, std::memory_order_relaxed);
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
    for (int candidate = 0; candidate < pendingSlots; ++candidate) {
        struct flock lock = PendingLock(F_WRLCK, candidate);
        if (candidate != slot && (fcntl(file, F_OFD_GETLK, &lock) != 0 || lock.l_type == F_UNLCK)) {
            continue; // no process owns it
        }
        pending.first += std::max<std::int64_t>(layout->pending[candidate].files.load(std::memory_order_relaxed), 0);
        pending.second += std::max<std::int64_t>(layout->pending[candidate].bytes.load(std::memory_order_relaxed), 0);
    }
    return pending;
}

void CSpoolCount::Release(std::uint64_t files, std::uint64_t bytes)
{
    layout->files.fetch_sub(static_cast<std::int64_t>(files), std::memory_order_relaxed);
    layout->bytes.fetch_sub(static_cast<std::int64_t>(bytes), std::memory_order_relaxed);
}

CSpoolFigures CSpoolCount::Figures() const
{
    return {AtLeastZero(layout->files.load(std::memory_order_relaxed)),
            AtLeastZero(layout->bytes.load(std::memory_order_relaxed))};
}

void CSpoolCount::Recount(const std::function<CSpoolFigures()>& walk)
{
    const CRootLock lock(root);
    // What changes while the walk runs stays in the figures: only the
    // difference between the walk and the figures before it is applied.
    // Reservations not yet written when it starts are not on disk for the
    // walk to find (or are found, and counted twice: the figures err high).
    const std::int64_t files = layout->files.load(std::memory_order_relaxed);
    const std::int64_t bytes = layout->bytes.load(std::memory_order_relaxed);
    const auto [pendingFiles, pendingBytes] = Pending();
    const CSpoolFigures found = walk();
    layout->files.fetch_add(static_cast<std::int64_t>(found.first) + pendingFiles - files, std::memory_order_relaxed);
    layout->bytes.fetch_add(static_cast<std::int64_t>(found.second) + pendingBytes - bytes, std::memory_order_relaxed);
}

CSpoolCount::CMoveLock::CMoveLock(const CSpoolCount& count) : root(count.root)
{
    while (flock(root, LOCK_SH) != 0 && errno == EINTR) {
    }
}

CSpoolCount::CMoveLock::~CMoveLock() { flock(root, LOCK_UN); }

bool CSpoolCount::IsCurrent() const
{
    struct stat named {};
    struct stat mine {};
    return fstatat(root, spoolCountName, &named, AT_SYMLINK_NOFOLLOW) == 0 && fstat(file, &mine) == 0 &&
           named.st_dev == mine.st_dev && named.st_ino == mine.st_ino;
}

} // namespace qel::messaging
