#include "messaging/spool/legacyfile.h"

#include "messaging/spool/recordframe.h"
#include "messaging/spool/undeliverablefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace qel::messaging {

namespace {

[[noreturn]] void Refuse(const std::string& why) { throw CUndeliverableFile(why); }

[[noreturn]] void RefuseUnreadable(int error)
{
    Refuse("it cannot be read: " + std::generic_category().message(error));
}

// Why the file `info` describes may not be delivered as it is; empty if it
// may.
std::string ProblemOf(const struct stat& info)
{
    if (S_ISLNK(info.st_mode)) {
        return "it is a symbolic link, not a message";
    }
    if (!S_ISREG(info.st_mode)) {
        return "it is not a regular file";
    }
    if (info.st_uid != geteuid()) {
        return "it belongs to another user";
    }
    if (info.st_nlink > 1) {
        return "it has " + std::to_string(info.st_nlink) + " links (a hard link to a file outside the spool?)";
    }
    if (static_cast<std::uint64_t>(info.st_size) > maxRecordBody) {
        return "it is larger (" + std::to_string(info.st_size) + " bytes) than the largest message the spool takes (" +
               std::to_string(maxRecordBody) + " bytes)";
    }
    return std::string();
}

class CFile {
public:
    explicit CFile(int descriptor) : descriptor(descriptor) {}
    ~CFile() { close(descriptor); }
    CFile(const CFile&) = delete;
    CFile& operator=(const CFile&) = delete;
    int Get() const { return descriptor; }

private:
    int descriptor;
};

} // namespace

std::optional<std::string> ReadLegacyFile(int folder, const std::string& name)
{
    // The name is looked at before it is opened: a device or a pipe may do
    // something when opened, and what is too large is never read.
    struct stat named {};
    if (fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) {
            return std::nullopt;
        }
        RefuseUnreadable(errno);
    }
    if (const std::string problem = ProblemOf(named); !problem.empty()) {
        Refuse(problem);
    }
    const int opened = openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (opened < 0) {
        const int error = errno;
        if (error == ENOENT) {
            return std::nullopt;
        }
        if (error == ELOOP) {
            Refuse("it is a symbolic link, not a message");
        }
        RefuseUnreadable(error);
    }
    const CFile file(opened);
    // What was opened is what was looked at (not swapped in between).
    struct stat info {};
    if (fstat(file.Get(), &info) != 0) {
        RefuseUnreadable(errno);
    }
    if (info.st_dev != named.st_dev || info.st_ino != named.st_ino) {
        Refuse("it was replaced while it was read");
    }
    if (const std::string problem = ProblemOf(info); !problem.empty()) {
        Refuse(problem);
    }
    // At most one byte more than the largest message is read: a file that
    // grew since it was looked at is refused all the same.
    std::string data;
    data.resize(static_cast<std::size_t>(info.st_size) + 1);
    std::size_t filled = 0;
    while (true) {
        if (filled == data.size()) {
            if (data.size() > maxRecordBody) {
                Refuse("it is larger than the largest message the spool takes (" + std::to_string(maxRecordBody) +
                       " bytes)");
            }
            data.resize(std::min<std::size_t>(data.size() * 2, maxRecordBody + 1));
        }
        const ssize_t count = read(file.Get(), data.data() + filled, data.size() - filled);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            RefuseUnreadable(errno);
        }
        if (count == 0) {
            break;
        }
        filled += static_cast<std::size_t>(count);
    }
    data.resize(filled);
    return data;
}

} // namespace qel::messaging
