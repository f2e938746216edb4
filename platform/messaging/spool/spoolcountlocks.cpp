#include "messaging/spool/spoolcountlocks.h"

#include "messaging/spool/spoolfolders.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace qel::messaging {

namespace {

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

} // namespace

CCountRootLock::CCountRootLock(int root) : root(root)
{
    while (flock(root, LOCK_EX) != 0 && errno == EINTR) {
    }
}

CCountRootLock::~CCountRootLock() { flock(root, LOCK_UN); }

bool LockCountUsers(int marker, short type, bool wait)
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

int OpenCountMarker(int root, int access)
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

void WaitForCountUsers(int root)
{
    const int marker = OpenCountMarker(root, O_RDWR);
    if (marker < 0) {
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + maxUsersWait;
    while (!LockCountUsers(marker, F_WRLCK, false) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    close(marker); // and with it the lock, if it was taken
}

} // namespace qel::messaging
