// The messages and bytes a spool holds against its bounds (tmp/, new/ and
// cur/), kept in SPOOL/.vxmetrics-count and shared by every process that
// uses the spool, so that none has to walk the spool to learn them.
//
// The file is mapped shared and its figures are changed atomically: a store
// counts its message within the bounds or not at all (then it fails) before
// it appends the record to its segment, and gives it back if the write
// fails; the relay takes away what it delivers or sets aside. So the bounds
// hold across processes exactly, within this margin:
// - messages added or removed by hand put the figures off until the next
//   walk; so does a writer killed between its reservation and its write
//   (which a walk then takes for still being written);
// - a walk made while others store or claim counts some of those messages
//   twice: the figures err high (never low) by at most the messages stored
//   or claimed while it ran, until the next walk.
// A walk (Recount) sets them true: the relay's, now and then, and a store's
// that finds the spool full, at most once a second.
//
// A file that cannot be trusted (spoolcountfile.h) is never used: it is
// replaced by a new one whose figures come from a walk, made while every
// other process waits for it, and while the bound still holds
// (spoolcountlocks.h). A negative figure met later (a message removed that
// was never counted) says full, so that the store walks and counts again.
#ifndef QEL_PLATFORM_MESSAGING_SPOOLCOUNT_H
#define QEL_PLATFORM_MESSAGING_SPOOLCOUNT_H

#include "messaging/spool/spoolcountfile.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace qel::messaging {

class CSpoolCount {
public:
    // The count of the spool whose root is open as `root`, made afresh from
    // `walk` when it is missing or cannot be trusted. Throws
    // std::runtime_error (starting with the file's path) when it can be
    // neither used nor made.
    static std::shared_ptr<CSpoolCount> Open(int root, const std::string& shownRoot,
                                             const std::function<CSpoolFigures()>& walk);

    // The figures of the count of the spool whose root is open as `root`, read
    // without changing or making anything; nothing when there is no count
    // that can be trusted (as Open would trust it).
    static std::optional<CSpoolFigures> Peek(int root);

    ~CSpoolCount();
    CSpoolCount(const CSpoolCount&) = delete;
    CSpoolCount& operator=(const CSpoolCount&) = delete;

    // Counts one more message of `bytes` if that keeps the spool within
    // `maxFiles` and `maxBytes`; false, counting nothing, if not. A store
    // reserves before it writes the message, and calls Landed once the write
    // is over (done or failed), so that a recount meanwhile keeps it.
    bool Reserve(std::uint64_t bytes, std::uint64_t maxFiles, std::uint64_t maxBytes);
    void Landed(std::uint64_t bytes);
    // Counts `files` messages of `bytes` in all fewer (a reservation given
    // back, a message removed).
    void Release(std::uint64_t files, std::uint64_t bytes);
    // Counts `files` messages of `bytes` more, whatever the bounds (a message
    // that moves within the spool and grows).
    void Add(std::uint64_t files, std::uint64_t bytes);

    // The figures (a negative one read as zero).
    CSpoolFigures Figures() const;
    // True when the figures make sense (neither negative nor absurdly large)
    // and the count is still the spool's as far as this process knows.
    bool IsSound() const;

    // Sets the figures to what `walk` finds, with other recounts and
    // rebuilds held off meanwhile; stores that happen during the walk stay
    // counted.
    void Recount(const std::function<CSpoolFigures()>& walk);

    // False once the file at the count's name is another one (rebuilt by
    // another process, or removed): this one no longer counts for anyone,
    // and is retired so that every process using it goes over to the new
    // one at its next reservation.
    bool IsCurrent();

    // Holds off every process's recounts and rebuilds while it lives (a
    // shared flock on the root), for a message that leaves new/ or cur/, or
    // goes back from cur/ to new/: a walk running meanwhile could miss it.
    // Stores and claims need none: a walk lists tmp/, new/ and cur/ in that
    // order, so a message moving along them is at worst counted twice.
    class CMoveLock {
    public:
        explicit CMoveLock(const CSpoolCount& count);
        ~CMoveLock();
        CMoveLock(const CMoveLock&) = delete;
        CMoveLock& operator=(const CMoveLock&) = delete;

    private:
        int root;
    };

private:
    struct CReplaced;
    CSpoolCount(int root, int file, CSpoolCountLayout* layout);
    // Goes over from the retired count `seen` to the one at the count's
    // name, once it is made; false when there is none.
    bool Follow(CSpoolCountLayout* seen);
    // Takes a slot for this object's stores under way; none when all are
    // taken.
    void TakePendingSlot();
    // Reserved and not yet written, by the processes alive.
    std::pair<std::int64_t, std::int64_t> Pending() const;

    int root;   // a descriptor of its own, for the lock and the name
    int marker; // the spool's marker, for the users' lock; -1: none
    std::atomic<int> file;
    std::atomic<CSpoolCountLayout*> layout;
    std::mutex following;
    CReplaced* replaced;
    std::atomic<int> slot{-1};
};

} // namespace qel::messaging

#endif
