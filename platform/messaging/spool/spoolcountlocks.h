// The locks by which the processes that share a spool's count keep out of
// each other's way (spoolcount.h).
//
// One process at a time makes the count anew or recounts it: it holds an
// exclusive flock on the root meanwhile, and every other process that wants
// the count waits for it.
//
// While it is remade the bound still holds: every process that uses a count
// holds a read lock (an open file description lock) on byte 1 of the spool's
// marker file, and one that makes the count anew waits, before its walk, for
// the users of the one it replaces to let go, at most 1.2 s: a user finds out
// within a second of storing (or before its next store) that its count was
// removed or replaced, marks it retired in place, and lets go; the others
// that still map it see the mark at their next reservation and go over to
// the new count, waiting for it to be made.
#ifndef QEL_PLATFORM_MESSAGING_SPOOLCOUNTLOCKS_H
#define QEL_PLATFORM_MESSAGING_SPOOLCOUNTLOCKS_H

#include <fcntl.h>

namespace qel::messaging {

// Holds an exclusive flock on the root while it lives, so that one process
// at a time rebuilds or recounts. Where the file system takes no locks, it
// goes on without: two recounts at once may then leave the figures off by
// what the spool held drifted.
class CCountRootLock {
public:
    explicit CCountRootLock(int root);
    ~CCountRootLock();
    CCountRootLock(const CCountRootLock&) = delete;
    CCountRootLock& operator=(const CCountRootLock&) = delete;

private:
    int root;
};

// The spool's marker file, opened for its lock (`access`: O_RDONLY for a
// read lock, O_RDWR for a write lock); -1 when it cannot be (a root without
// a marker, or one that is not a regular file).
int OpenCountMarker(int root, int access = O_RDONLY);

// Sets the users' lock of the open marker `marker` to `type` (F_RDLCK while
// a count is used, F_UNLCK once it is let go, F_WRLCK to find none is),
// waiting for it with `wait`. False only when another process holds it;
// true where there is no marker or no such locks (it goes on without).
bool LockCountUsers(int marker, short type, bool wait);

// Waits until no process holds a count of this spool (but for a user that
// does not store), at most 1.2 s.
void WaitForCountUsers(int root);

} // namespace qel::messaging

#endif
