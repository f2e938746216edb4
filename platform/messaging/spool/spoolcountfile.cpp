/*
 * Finds, checks and maps the file that holds a spool's shared figures. OpenTrustedCount hands back
 * a descriptor and a shared mapping for processes that change the figures, while PeekCountFile
 * applies the same tests to a plain read and changes nothing. Both compare the stored boot with
 * BootId and pass the figures through CountFiguresMakeSense.
 */
#include "messaging/spool/spoolcountfile.h"

#include "forksafety.h"
#include "messaging/transport/forkorder.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace qel::messaging {

static_assert(std::atomic<std::uint64_t>::is_always_lock_free && std::atomic<std::int64_t>::is_always_lock_free,
              "the shared count needs lock-free atomics, which work across processes");
// PeekCountFile depends on this too: it reads the leading atomics as plain 64-bit words.
static_assert(sizeof(std::atomic<std::uint64_t>) == sizeof(std::uint64_t), "atomics as wide as their values");

bool CountFiguresMakeSense(std::int64_t files, std::int64_t bytes)
{
    return files >= 0 && bytes >= 0 && files <= maxSensibleFiles && bytes <= maxSensibleBytes;
}

// Each slot has one byte past the layout: with 32 bytes of header and 256 slots of 16 bytes, the
// layout takes 4128, so slot 3 locks byte 4131. Locking there does not lengthen the file, whose
// size must stay exact. The braces zero l_pid, which open file description locks require.
struct flock PendingSlotLock(short type, int slot)
{
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = static_cast<off_t>(sizeof(CSpoolCountLayout)) + slot;
    lock.l_len = 1;
    return lock;
}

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

// Completes BootId's one-time initialisation from a fork hook, since a child forked while another
// thread was inside it could wait for it forever.
static CForkHooks SpoolCountForkHooks()
{
    return {[] { BootId(); }, [] {}, [] {}};
}
const platform::CForkHooksRegistration spoolCountForkHooksRegistered{forkOrderSpoolCount, SpoolCountForkHooks()};

CSpoolCountLayout* MapCountFile(int file)
{
    void* mapped = mmap(nullptr, sizeof(CSpoolCountLayout), PROT_READ | PROT_WRITE, MAP_SHARED, file, 0);
    return mapped == MAP_FAILED ? nullptr : static_cast<CSpoolCountLayout*>(mapped);
}

std::pair<int, CSpoolCountLayout*> OpenTrustedCount(int root, std::string& unusable, int& openError)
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
    // Set ahead of the checks, so each failure below reports it. It stays set on success as well:
    // the caller must go by the returned descriptor.
    unusable = "cannot be trusted (not a private count file of this user, not of this boot, or with figures "
               "that make no sense)";
    struct stat info {};
    CSpoolCountLayout* layout = nullptr;
    // The size is checked before mapping because touching pages beyond a file's end raises SIGBUS.
    if (fstat(file, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == geteuid() && (info.st_mode & 077) == 0 &&
        info.st_nlink == 1 && info.st_size == static_cast<off_t>(sizeof(CSpoolCountLayout))) {
        layout = MapCountFile(file);
    }
    // Acquire pairs with the magic being written last: whoever sees it also sees the figures
    // stored before it.
    if (layout != nullptr && layout->magic.load(std::memory_order_acquire) == countMagic) {
        if (layout->boot.load(std::memory_order_relaxed) == BootId() &&
            CountFiguresMakeSense(layout->files.load(std::memory_order_relaxed),
                                  layout->bytes.load(std::memory_order_relaxed))) {
            // The caller now owns both the descriptor and the mapping.
            return {file, layout};
        }
        // Reached only for a private file of this user that carries the count magic, so a foreign
        // file is never written to.
        layout->magic.store(retiredMagic, std::memory_order_seq_cst);
    }
    if (layout != nullptr) {
        munmap(layout, sizeof(CSpoolCountLayout));
    }
    close(file);
    return {-1, nullptr};
}

std::optional<CSpoolFigures> PeekCountFile(int root)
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
                      info.st_size == static_cast<off_t>(sizeof(CSpoolCountLayout)) &&
                      pread(file, words, sizeof words, 0) == static_cast<ssize_t>(sizeof words);
    close(file);
    // Made signed again before the check: a stored -1 reads as 2^64-1 and must be refused as
    // negative.
    const auto files = static_cast<std::int64_t>(words[2]);
    const auto bytes = static_cast<std::int64_t>(words[3]);
    if (!read || words[0] != countMagic || words[1] != BootId() || !CountFiguresMakeSense(files, bytes)) {
        return std::nullopt;
    }
    return CSpoolFigures{static_cast<std::uint64_t>(files), static_cast<std::uint64_t>(bytes)};
}

} // namespace qel::messaging
