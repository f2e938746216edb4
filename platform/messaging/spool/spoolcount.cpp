#include "messaging/spool/spoolcount.h"

#include "messaging/spool/spoolcountlocks.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>
#include <stdexcept>
#include <system_error>

namespace qel::messaging {

namespace {

std::uint64_t AtLeastZero(std::int64_t value) { return value < 0 ? 0 : static_cast<std::uint64_t>(value); }

[[noreturn]] void Refuse(const std::string& shown, const std::string& what, int error)
{
    throw std::runtime_error(shown + " " + what + ": " + std::generic_category().message(error));
}

} // namespace

// Mappings of counts replaced while this object used them, kept until it
// goes (a thread may still be reading one).
struct CSpoolCount::CReplaced {
    std::vector<std::pair<CSpoolCountLayout*, int>> mappings;
};

CSpoolCount::CSpoolCount(int root, int file, CSpoolCountLayout* layout)
    : root(root), marker(OpenCountMarker(root)), file(file), layout(layout), replaced(new CReplaced)
{
}

CSpoolCount::~CSpoolCount()
{
    munmap(layout.load(), sizeof(CSpoolCountLayout));
    close(file.load());
    for (const auto& [mapping, descriptor] : replaced->mappings) {
        munmap(mapping, sizeof(CSpoolCountLayout));
        close(descriptor);
    }
    delete replaced;
    if (marker >= 0) {
        close(marker);
    }
    close(root);
}

std::shared_ptr<CSpoolCount> CSpoolCount::Open(int root, const std::string& shownRoot,
                                               const std::function<CSpoolFigures()>& walk)
{
    const std::string shown = shownRoot + "/" + spoolCountName;
    // The count keeps a descriptor of the root of its own: it outlives the
    // spool's folders when they are opened again.
    const auto make = [&](std::pair<int, CSpoolCountLayout*> opened) {
        const int own = fcntl(root, F_DUPFD_CLOEXEC, 0);
        if (own < 0) {
            const int error = errno;
            munmap(opened.second, sizeof(CSpoolCountLayout));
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
        LockCountUsers(count->marker, F_RDLCK, true);
        return count;
    };
    if (const auto opened = OpenTrustedCount(root, unusable, openError); opened.second != nullptr) {
        return inUse(make(opened));
    }
    const CCountRootLock lock(root);
    if (const auto opened = OpenTrustedCount(root, unusable, openError); opened.second != nullptr) {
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
    CSpoolCountLayout* layout = nullptr;
    if (fchmod(file, 0600) != 0 || ftruncate(file, sizeof(CSpoolCountLayout)) != 0 ||
        (layout = MapCountFile(file)) == nullptr) {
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

std::optional<CSpoolFigures> CSpoolCount::Peek(int root) { return PeekCountFile(root); }

bool CSpoolCount::Follow(CSpoolCountLayout* seen)
{
    const std::lock_guard<std::mutex> lock(following);
    if (layout.load(std::memory_order_acquire) != seen) {
        return true; // another thread went over already
    }
    // This process no longer uses the old count: one that makes the new one
    // need not wait for it.
    LockCountUsers(marker, F_UNLCK, false);
    std::string unusable;
    int openError = 0;
    std::pair<int, CSpoolCountLayout*> opened = OpenTrustedCount(root, unusable, openError);
    if (opened.second == nullptr) {
        const CCountRootLock making(root); // until the one who makes it is done
        opened = OpenTrustedCount(root, unusable, openError);
    }
    LockCountUsers(marker, F_RDLCK, true);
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
        CSpoolCountLayout* at = layout.load(std::memory_order_acquire);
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
    CSpoolCountLayout* at = layout.load(std::memory_order_acquire);
    if (const int own = slot.load(); own >= 0) {
        at->pending[own].files.fetch_sub(1, std::memory_order_relaxed);
        at->pending[own].bytes.fetch_sub(static_cast<std::int64_t>(bytes), std::memory_order_relaxed);
    }
}

void CSpoolCount::TakePendingSlot()
{
    for (int candidate = 0; candidate < spoolCountPendingSlots; ++candidate) {
        struct flock lock = PendingSlotLock(F_WRLCK, candidate);
        if (fcntl(file.load(), F_OFD_SETLK, &lock) == 0) {
            // What a process that is gone left here is not pending any more.
            CSpoolCountLayout* at = layout.load(std::memory_order_acquire);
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
    const CSpoolCountLayout* at = layout.load(std::memory_order_acquire);
    for (int candidate = 0; candidate < spoolCountPendingSlots; ++candidate) {
        struct flock lock = PendingSlotLock(F_WRLCK, candidate);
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
    CSpoolCountLayout* at = layout.load(std::memory_order_acquire);
    at->files.fetch_sub(static_cast<std::int64_t>(files), std::memory_order_relaxed);
    at->bytes.fetch_sub(static_cast<std::int64_t>(bytes), std::memory_order_relaxed);
}

void CSpoolCount::Add(std::uint64_t files, std::uint64_t bytes)
{
    CSpoolCountLayout* at = layout.load(std::memory_order_acquire);
    at->files.fetch_add(static_cast<std::int64_t>(files), std::memory_order_relaxed);
    at->bytes.fetch_add(static_cast<std::int64_t>(bytes), std::memory_order_relaxed);
}

CSpoolFigures CSpoolCount::Figures() const
{
    const CSpoolCountLayout* at = layout.load(std::memory_order_acquire);
    return {AtLeastZero(at->files.load(std::memory_order_relaxed)),
            AtLeastZero(at->bytes.load(std::memory_order_relaxed))};
}

bool CSpoolCount::IsSound() const
{
    const CSpoolCountLayout* at = layout.load(std::memory_order_acquire);
    return at->magic.load(std::memory_order_acquire) == countMagic &&
           CountFiguresMakeSense(at->files.load(std::memory_order_relaxed), at->bytes.load(std::memory_order_relaxed));
}

void CSpoolCount::Recount(const std::function<CSpoolFigures()>& walk)
{
    // A relay that only takes away never stores, so never checks otherwise
    // that its count is still the spool's.
    CSpoolCountLayout* seen = layout.load(std::memory_order_acquire);
    if (seen->magic.load(std::memory_order_acquire) != countMagic || !IsCurrent()) {
        Follow(seen);
    }
    const CCountRootLock lock(root);
    CSpoolCountLayout* at = layout.load(std::memory_order_acquire);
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
    LockCountUsers(marker, F_UNLCK, false);
    return false;
}

} // namespace qel::messaging
