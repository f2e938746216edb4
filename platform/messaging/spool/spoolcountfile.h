// The file of a spool's shared count, SPOOL/.vxmetrics-count: its layout as
// every process maps it, and the checks it must pass before any process
// trusts it (spoolcount.h keeps the figures in it).
//
// The file is opened as the spool opens its other files: relative to the
// checked root, never through a link. One that is not a regular file of this
// user, private, with a single link and the expected layout and magic, that
// was written before the system last started, or whose figures make no
// sense (negative, or beyond a trillion messages or 64 PiB), is never used.
#ifndef QEL_PLATFORM_MESSAGING_SPOOLCOUNTFILE_H
#define QEL_PLATFORM_MESSAGING_SPOOLCOUNTFILE_H

#include <fcntl.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace qel::messaging {

inline constexpr const char* spoolCountName = ".vxmetrics-count";

// Files and bytes, as a walk finds them.
using CSpoolFigures = std::pair<std::uint64_t, std::uint64_t>;

inline constexpr int spoolCountPendingSlots = 256;

// The file's contents. The magic is written last, once the figures are in.
struct CSpoolCountLayout {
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
    CPending pending[spoolCountPendingSlots];
};

inline constexpr std::uint64_t countMagic = 0x31746e636d787675; // "uvxmcnt1"
// Written over the magic of a count that is replaced while processes may
// still use it: each of them goes over to the new one at its next store.
inline constexpr std::uint64_t retiredMagic = 0x64657269746572; // "retired"

// Figures beyond these make no sense for a spool (a trillion messages, 64
// PiB): they were written by hand, and a walk makes them again.
inline constexpr std::int64_t maxSensibleFiles = std::int64_t{1} << 40;
inline constexpr std::int64_t maxSensibleBytes = std::int64_t{1} << 56;

bool CountFiguresMakeSense(std::int64_t files, std::int64_t bytes);

// The lock byte of pending slot `slot` (beyond the end of the file).
struct flock PendingSlotLock(short type, int slot);

// Identifies this boot of the system (FNV-1a of the kernel's boot id), so
// that figures a crash left behind, perhaps never written out, are not
// taken for true. Zero where the system does not say.
std::uint64_t BootId();

// The open count file `file` mapped shared; null when it cannot be.
CSpoolCountLayout* MapCountFile(int file);

// The count file of the spool whose root is open as `root`, opened and
// mapped, if it can be trusted: a regular file of this user, private, linked
// once, of the layout's size, with the magic, figures that make sense and
// taken in this boot. One that is a count but fails the rest is retired, so
// that whoever still uses it goes over to the one that replaces it.
// `unusable` and `openError` say why it was not taken.
std::pair<int, CSpoolCountLayout*> OpenTrustedCount(int root, std::string& unusable, int& openError);

// The figures of the count file there, read without changing or making
// anything; nothing when there is none that can be trusted.
std::optional<CSpoolFigures> PeekCountFile(int root);

} // namespace qel::messaging

#endif
