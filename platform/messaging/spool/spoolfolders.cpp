/*
 * Opens folders by descriptor and hands each back only after fstat on that same descriptor has
 * passed TrustProblem. A spool is entered through OpenSpoolRoot, the one opener that takes a whole
 * path; OpenTrustedPath then goes down from a descriptor, one OpenTrustedFolder call per name. A
 * missing folder comes back as a closed CFolder when it is not to be made, while other failures
 * throw through Refuse. The marker functions work on the root's descriptor, except EnclosingSpool,
 * which looks upwards by path.
 */
#include "messaging/spool/spoolfolders.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace qel::messaging {

namespace {

// O_NOFOLLOW covers only the last name of a path, which is why OpenTrustedPath opens one segment
// at a time instead of passing the whole path to openat.
constexpr int folderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

[[noreturn]] void Refuse(const std::string& shownPath, const std::string& why)
{
    // The path and exactly one space come before the reason. Walk in spoolwalk.cpp cuts off that
    // many characters to get the bare reason, so the two must change together.
    throw std::runtime_error(shownPath + " " + why);
}

const char* const linkProblem = "is a symbolic link; a spool folder must be a real folder";

// What open(O_NOFOLLOW | O_DIRECTORY) of `name` below `parent` failing with
// `error` says of it (a link gives ENOTDIR or ELOOP).
std::string OpenProblem(int parent, const char* name, int error)
{
    struct stat info {};
    // Either error fits a link as well as a plain file, so the name is looked at again to tell
    // them apart. That look comes after the failed open: a real folder found by then gives only
    // "cannot be opened".
    if ((error == ELOOP || error == ENOTDIR) && fstatat(parent, name, &info, AT_SYMLINK_NOFOLLOW) == 0) {
        return S_ISLNK(info.st_mode) ? linkProblem : S_ISDIR(info.st_mode) ? "cannot be opened" : "is not a folder";
    }
    return "cannot be opened: " + std::generic_category().message(error);
}

void CheckTrusted(int descriptor, const std::string& shownPath)
{
    struct stat info {};
    if (fstat(descriptor, &info) != 0) {
        Refuse(shownPath, "cannot be checked: " + std::generic_category().message(errno));
    }
    const std::string problem = TrustProblem(info);
    if (!problem.empty()) {
        Refuse(shownPath, problem);
    }
}

// Makes every missing folder of the absolute `path`, private to this user.
int MakeDirectories(const std::string& path)
{
    // For "/a/b" this makes "/a", then "/a/b", and ends when no further slash is found. EEXIST
    // counts as success whatever is there; the open that follows in OpenSpoolRoot finds out
    // whether it is a folder.
    for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
        const std::string prefix = path.substr(0, end);
        if (!prefix.empty() && mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
            return errno;
        }
        if (end == std::string::npos) {
            return 0;
        }
    }
}

} // namespace

CFolder::~CFolder()
{
    if (descriptor >= 0) {
        close(descriptor);
    }
}

// The source is left at -1, so its destructor does not close the descriptor that now belongs to
// this object.
CFolder::CFolder(CFolder&& other) noexcept : descriptor(std::exchange(other.descriptor, -1)) {}

CFolder& CFolder::operator=(CFolder&& other) noexcept
{
    // Without this test, moving a folder onto itself would close the descriptor and then keep its
    // number.
    if (this != &other) {
        if (descriptor >= 0) {
            close(descriptor);
        }
        descriptor = std::exchange(other.descriptor, -1);
    }
    return *this;
}

// An open descriptor outlives the folder's name, and a link count of zero shows that the name is
// gone. A closed CFolder, or one that fstat fails on, counts as removed too.
bool CFolder::IsRemoved() const
{
    struct stat info {};
    return descriptor < 0 || fstat(descriptor, &info) != 0 || info.st_nlink == 0;
}

std::string TrustProblem(const struct stat& info)
{
    if (!S_ISDIR(info.st_mode)) {
        return "is not a folder";
    }
    // The effective user must own the folder, so even root is refused a folder of someone else.
    if (info.st_uid != geteuid()) {
        return "belongs to another user (uid " + std::to_string(info.st_uid) + ")";
    }
    // Only the write bits matter: 0755 passes, while 0775 has the group's write bit and is
    // refused.
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        char mode[8];
        // The mask leaves at most four octal digits, which fit the buffer with their terminator.
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        return std::string("is writable by group or others (mode ") + mode + "); make it private with chmod 700";
    }
    return std::string();
}

std::string SystemError(const std::string& path, int error)
{
    return path + ": " + std::generic_category().message(error);
}

CFolder OpenTrustedFolder(int parent, const std::string& name, bool create, const std::string& shownPath)
{
    int descriptor = openat(parent, name.c_str(), folderFlags);
    if (descriptor < 0 && errno == ENOENT && create) {
        // EEXIST means that something took the name after the first open. The second open and the
        // check then judge it like any folder found there.
        if (mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) {
            Refuse(shownPath, "cannot be made: " + std::generic_category().message(errno));
        }
        descriptor = openat(parent, name.c_str(), folderFlags);
    }
    if (descriptor < 0) {
        if (errno == ENOENT && !create) {
            return CFolder();
        }
        Refuse(shownPath, OpenProblem(parent, name.c_str(), errno));
    }
    // The descriptor gets its owner before the check, so that it is closed when CheckTrusted
    // throws.
    CFolder folder(descriptor);
    CheckTrusted(folder.Get(), shownPath);
    return folder;
}

CFolder OpenTrustedPath(int from, const std::string& relative, bool create, std::string& shown)
{
    int parent = from;
    CFolder current;
    for (std::size_t start = 0; start <= relative.size();) {
        // For "a/b" the ends are 1 and 3, giving "a" and then "b"; start becomes 4, past the size
        // of 3, and the loop stops.
        const std::size_t end = std::min(relative.find('/', start), relative.size());
        const std::string segment = relative.substr(start, end - start);
        shown += "/" + segment;
        // `parent` is the descriptor `current` still holds. The assignment closes it only after
        // the next folder has been opened below it.
        current = OpenTrustedFolder(parent, segment, create, shown);
        if (!current.IsOpen()) {
            return CFolder();
        }
        parent = current.Get();
        start = end + 1;
    }
    return current;
}

CFolder OpenSpoolRoot(const std::string& path, bool create)
{
    int descriptor = open(path.c_str(), folderFlags);
    if (descriptor < 0 && errno == ENOENT && create) {
        if (const int error = MakeDirectories(path)) {
            Refuse(path, "cannot be made: " + std::generic_category().message(error));
        }
        descriptor = open(path.c_str(), folderFlags);
    }
    if (descriptor < 0) {
        if (errno == ENOENT && !create) {
            return CFolder();
        }
        // ENOTDIR may come from a folder above the root, where the system's
        // own words say it best.
        const int error = errno;
        struct stat info {};
        Refuse(path, lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)
                         ? linkProblem
                         : "cannot be opened: " + std::generic_category().message(error));
    }
    CFolder folder(descriptor);
    CheckTrusted(folder.Get(), path);
    return folder;
}

bool HasSpoolMarker(int root, const std::string& shownRoot)
{
    struct stat info {};
    if (fstatat(root, spoolMarkerName, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        // Only a missing marker means "no". Other errors throw, so that a marker that could not be
        // looked at is not reported as absent.
        if (errno == ENOENT) {
            return false;
        }
        Refuse(shownRoot + "/" + spoolMarkerName, "cannot be checked: " + std::generic_category().message(errno));
    }
    // The contents are not read, so an empty regular file counts as a marker too.
    if (!S_ISREG(info.st_mode)) {
        Refuse(shownRoot + "/" + spoolMarkerName, "is not a regular file");
    }
    return true;
}

void WriteSpoolMarker(int root, const std::string& shownRoot)
{
    static const char text[] = "vxmetrics spool: messages waiting for delivery, one file each\n";
    // O_EXCL lets only one of several processes create the marker. The others get EEXIST and
    // accept what is there if HasSpoolMarker does.
    const int file = openat(root, spoolMarkerName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (file < 0) {
        if (errno == EEXIST && HasSpoolMarker(root, shownRoot)) {
            return; // another process marked it first
        }
        Refuse(shownRoot + "/" + spoolMarkerName, "cannot be made: " + std::generic_category().message(errno));
    }
    const bool written = write(file, text, sizeof text - 1) == static_cast<ssize_t>(sizeof text - 1);
    // Kept before close, which may set errno itself.
    const int error = errno;
    close(file);
    if (!written) {
        Refuse(shownRoot + "/" + spoolMarkerName, "cannot be written: " + std::generic_category().message(error));
    }
}

std::string EnclosingSpool(const std::string& path)
{
    std::string folder = path;
    while (true) {
        const std::size_t slash = folder.rfind('/');
        if (slash == std::string::npos) {
            return std::string();
        }
        // `path` itself is not tried: "/a/b" looks in "/a", then in "/", which is the empty string
        // here and is returned as "/".
        folder.resize(slash);
        struct stat info {};
        const std::string marker = (folder.empty() ? std::string() : folder) + "/" + spoolMarkerName;
        if (lstat(marker.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
            return folder.empty() ? "/" : folder;
        }
        if (folder.empty()) {
            return std::string();
        }
    }
}

} // namespace qel::messaging
