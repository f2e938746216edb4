// The folders of a file spool, opened without following links and checked
// before anything is read or written in them: each must be a real folder of
// this user that neither group nor others can write to, as ssh asks of the
// folders that hold its keys. Everything below the root is reached through
// descriptors of folders already checked (openat and friends), so a folder
// swapped for a link after the check changes nothing.
#ifndef QEL_PLATFORM_MESSAGING_SPOOLFOLDERS_H
#define QEL_PLATFORM_MESSAGING_SPOOLFOLDERS_H

#include <sys/stat.h>

#include <string>

namespace qel::messaging {

// An open folder descriptor, closed with the object.
class CFolder {
public:
    CFolder() = default;
    explicit CFolder(int descriptor) : descriptor(descriptor) {}
    ~CFolder();
    CFolder(CFolder&& other) noexcept;
    CFolder& operator=(CFolder&& other) noexcept;
    CFolder(const CFolder&) = delete;
    CFolder& operator=(const CFolder&) = delete;

    int Get() const { return descriptor; }
    bool IsOpen() const { return descriptor >= 0; }
    // True when the folder was removed since it was opened.
    bool IsRemoved() const;

private:
    int descriptor = -1;
};

// The file at the root of every spool that says it is one. A folder without
// it is not taken for a spool, so that a relay given a folder inside a spool,
// or beside one, never reads destinations off the wrong folders.
inline constexpr const char* spoolMarkerName = ".vxmetrics-spool";

// Why the folder `info` describes may not hold spooled messages; empty if it
// may.
std::string TrustProblem(const struct stat& info);

// The text for a failed system call on `path`.
std::string SystemError(const std::string& path, int error);

// Opens the folder `name` below `parent` without following a link, making it
// private to this user when `create` and it is missing, and checks it.
// Returns a closed folder when it is missing and not to be made. Throws
// std::runtime_error starting with `shownPath` otherwise.
CFolder OpenTrustedFolder(int parent, const std::string& name, bool create, const std::string& shownPath);

// Opens the folders of the '/'-separated path `relative` below `from` one
// after the other as OpenTrustedFolder does, and returns the last. `shown`,
// the path of `from` on entry, has each name added as it is opened (so it
// names the folder that was missing or refused). Returns a closed folder
// when one is missing and not to be made.
CFolder OpenTrustedPath(int from, const std::string& relative, bool create, std::string& shown);

// Opens the spool root `path` (absolute) the same way; with `create`, makes
// it and the folders above it when missing. Only the root is checked: the
// folders above it are the user's business (a home reached through a link
// still works).
CFolder OpenSpoolRoot(const std::string& path, bool create);

// True when `root` holds the marker; throws std::runtime_error when the
// marker is there but is not a regular file.
bool HasSpoolMarker(int root, const std::string& shownRoot);
void WriteSpoolMarker(int root, const std::string& shownRoot);

// The nearest folder above `path` that is a spool, or empty.
std::string EnclosingSpool(const std::string& path);

} // namespace qel::messaging

#endif
