#include "messaging/spool/segmentfiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace qel::messaging {

namespace {

struct flock LockOf(short type, off_t byte)
{
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = byte;
    lock.l_len = 1;
    lock.l_pid = 0; // required for open file description locks
    return lock;
}

bool TryLock(int file, off_t byte, short type = F_WRLCK)
{
    struct flock lock = LockOf(type, byte);
    while (fcntl(file, F_OFD_SETLK, &lock) != 0) {
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EACCES) {
            return false;
        }
        throw std::runtime_error("cannot lock a spool segment: " + std::generic_category().message(errno));
    }
    return true;
}

bool IsStemCharacter(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '.'; }

} // namespace

std::string NextSegmentStem()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    unsigned char random[8] = {};
    if (getrandom(random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) {
        const long nanoseconds = now.tv_nsec;
        std::memcpy(random, &nanoseconds, sizeof random < sizeof nanoseconds ? sizeof random : sizeof nanoseconds);
    }
    char text[80];
    std::snprintf(text, sizeof text, "%010lld%09ld.%ld.%02x%02x%02x%02x%02x%02x%02x%02x",
                  static_cast<long long>(now.tv_sec), now.tv_nsec, static_cast<long>(getpid()), random[0],
                  random[1], random[2], random[3], random[4], random[5], random[6], random[7]);
    return text;
}

std::optional<std::string> StemOf(const std::string& name, const char* suffix)
{
    const std::size_t suffixSize = std::strlen(suffix);
    if (name.size() <= suffixSize || name.compare(name.size() - suffixSize, suffixSize, suffix) != 0) {
        return std::nullopt;
    }
    std::string stem = name.substr(0, name.size() - suffixSize);
    for (const char c : stem) {
        if (!IsStemCharacter(c)) {
            return std::nullopt;
        }
    }
    return stem;
}

bool LockAsWriter(int file) { return TryLock(file, 0); }

bool LockNewSegment(int log, const std::string& name, int file)
{
    if (!TryLock(file, 0)) {
        return false;
    }
    // A reader that sealed it may have removed it and let go of it before
    // the lock was tried: it must still be there under its name.
    struct stat opened {};
    struct stat listed {};
    return fstat(file, &opened) == 0 && fstatat(log, name.c_str(), &listed, AT_SYMLINK_NOFOLLOW) == 0 &&
           opened.st_dev == listed.st_dev && opened.st_ino == listed.st_ino;
}

bool LockAsRelay(int file) { return TryLock(file, 1); }

bool SealAgainstWriters(int file)
{
    // A read lock, so that a reader's read-only descriptor can take it: it
    // keeps the writer's lock from being taken all the same.
    try {
        return TryLock(file, 0, F_RDLCK);
    } catch (const std::runtime_error&) {
        return false; // cannot tell: taken as still written, so nothing is cut short
    }
}

bool RelayHolds(int file)
{
    struct flock lock = LockOf(F_WRLCK, 1);
    while (fcntl(file, F_OFD_GETLK, &lock) != 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return lock.l_type != F_UNLCK;
}

bool WriterIsGone(int file)
{
    struct flock lock = LockOf(F_WRLCK, 0);
    while (fcntl(file, F_OFD_GETLK, &lock) != 0) {
        if (errno != EINTR) {
            return false; // cannot tell: taken as still written, so nothing is cut short
        }
    }
    return lock.l_type == F_UNLCK;
}

} // namespace qel::messaging
