/*
 * Walks a spool depth first from the root's descriptor and reports what it finds through the two
 * callbacks of the visitor. Each folder is listed in full and its listing closed, then its files
 * are reported, and only then are its subfolders opened through OpenTrustedFolder and walked. A
 * subfolder that cannot be opened or fails the check goes to `stray`, and the walk goes on with
 * the next one.
 */
#include "messaging/spool/spoolwalk.h"

#include "messaging/spool/spoolcount.h"
#include "messaging/spool/spoolfolders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <system_error>

namespace qel::messaging {

namespace {

// Deeper than any destination worth having; a tree deeper than this is not
// ours and is not walked further.
constexpr int maxDepth = 64;

// Matches whole names only; any other name is taken as part of a destination's path.
std::optional<CMessageFolder> MessageFolderOf(const std::string& name)
{
    for (const CMessageFolder kind :
         {CMessageFolder::tmp, CMessageFolder::fresh, CMessageFolder::claimed, CMessageFolder::log,
          CMessageFolder::setAside}) {
        if (name == MessageFolderName(kind)) {
            return kind;
        }
    }
    return std::nullopt;
}

// The root's own path is empty, so its children get no leading slash: "orders", then "orders/new".
std::string Child(const std::string& relative, const std::string& name)
{
    return relative.empty() ? name : relative + "/" + name;
}

void Walk(int folder, const std::string& relative, int depth, const CSpoolVisitor& visitor)
{
    // closedir closes the descriptor given to fdopendir, and `folder` is still needed for the
    // visitor and for opening the subfolders.
    const int listing = dup(folder);
    DIR* dir = listing < 0 ? nullptr : fdopendir(listing);
    if (dir == nullptr) {
        const int error = errno;
        if (listing >= 0) {
            close(listing);
        }
        visitor.stray(relative, "cannot be listed: " + std::generic_category().message(error));
        return;
    }
    rewinddir(dir); // a duplicate shares the position of the descriptor it copies
    std::vector<CFolderEntry> files;
    std::vector<std::string> folders;
    std::vector<std::string> links;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        unsigned char type = entry->d_type;
        // Some file systems do not give the type in the listing, so it is asked for here, without
        // following a link.
        if (type == DT_UNKNOWN) {
            struct stat info {};
            if (fstatat(folder, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
                continue; // gone since it was listed
            }
            type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISREG(info.st_mode) ? DT_REG : S_ISLNK(info.st_mode) ? DT_LNK : 0;
        }
        if (type == DT_DIR) {
            folders.push_back(name);
        } else {
            files.push_back(CFolderEntry{name, type == DT_REG, type == DT_LNK});
        }
    }
    closedir(dir);
    // A destination's message folders in the order messages move through
    // them (tmp/, new/, cur/, log/, then bad/), so that a walk counting them sees
    // a message moving along at worst twice, never not at all.
    std::stable_partition(folders.begin(), folders.end(),
                          [](const std::string& name) { return MessageFolderOf(name).has_value(); });
    // Despite its name, this is the end of the message folders: the first folder that is not one.
    const auto messageFolders = std::find_if(folders.begin(), folders.end(),
                                             [](const std::string& name) { return !MessageFolderOf(name); });
    // Every name in this range has a kind, so the dereferences hold. For "new", "eu", "bad", "tmp"
    // the result is "tmp", "new", "bad", "eu".
    std::sort(folders.begin(), messageFolders, [](const std::string& a, const std::string& b) {
        return static_cast<int>(*MessageFolderOf(a)) < static_cast<int>(*MessageFolderOf(b));
    });

    const std::size_t slash = relative.rfind('/');
    // A message folder needs a destination above it: "orders/new" is one, but "new" directly below
    // the root has no slash and is walked as a destination.
    const std::optional<CMessageFolder> kind =
        slash == std::string::npos ? std::nullopt : MessageFolderOf(relative.substr(slash + 1));
    if (kind) {
        std::vector<CFolderEntry> visible;
        for (CFolderEntry& file : files) {
            if (file.name[0] != '.') {
                visible.push_back(std::move(file));
            }
        }
        // Called for an empty message folder as well, with no entries.
        visitor.messages(relative.substr(0, slash), *kind, folder, visible);
    } else {
        for (const CFolderEntry& file : files) {
            // The spool's own two files are passed over only at the root and only as regular
            // files; a link by either name is reported.
            if (depth == 0 && (file.name == spoolMarkerName || file.name == spoolCountName) && file.regular) {
                continue;
            }
            visitor.stray(Child(relative, file.name), file.regular ? "is a file outside the message folders"
                                                      : file.link ? "is a symbolic link; it is not followed"
                                                                  : "is neither a folder nor a regular file");
        }
    }

    for (const std::string& name : folders) {
        const std::string path = Child(relative, name);
        // The root has depth 0, so folders at depth 64 are still walked and those at 65 are
        // reported. Each level keeps its descriptor open while its subfolders are walked, so this
        // also bounds how many are open at once.
        if (depth + 1 > maxDepth) {
            visitor.stray(path, "is nested too deep for a destination");
            continue;
        }
        CFolder child;
        try {
            child = OpenTrustedFolder(folder, name, false, path);
        } catch (const std::exception& problem) {
            // Drops the path and the space that Refuse put in front: "orders is not a folder"
            // becomes "is not a folder", as `stray` is given the path separately.
            visitor.stray(path, std::string(problem.what()).substr(path.size() + 1));
            continue;
        }
        if (!child.IsOpen()) {
            continue; // removed since it was listed
        }
        struct stat marker {};
        // Anything by the marker's name will do here, even a link, whereas HasSpoolMarker insists
        // on a regular file.
        if (fstatat(child.Get(), spoolMarkerName, &marker, AT_SYMLINK_NOFOLLOW) == 0) {
            visitor.stray(path, "is a spool of its own; it is not part of this one");
            continue;
        }
        Walk(child.Get(), path, depth + 1, visitor);
    }
}

} // namespace

// MessageFolderOf compares against these names, so the two directions cannot disagree; a new kind
// must also be added to its list.
const char* MessageFolderName(CMessageFolder folder)
{
    switch (folder) {
    case CMessageFolder::tmp:
        return "tmp";
    case CMessageFolder::fresh:
        return "new";
    case CMessageFolder::claimed:
        return "cur";
    case CMessageFolder::log:
        return "log";
    case CMessageFolder::setAside:
        return "bad";
    }
    return "";
}

void WalkSpool(int root, const CSpoolVisitor& visitor) { Walk(root, std::string(), 0, visitor); }

} // namespace qel::messaging
