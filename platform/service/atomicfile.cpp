/*
 * Writes the contents to a newly created temporary file beside the target, closes it, and only
 * then renames it over the target. A failure after creation removes the temporary file and throws,
 * leaving the target untouched.
 */
#include "service/atomicfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <atomic>
#include <string>

namespace qel::platform {

namespace {

[[noreturn]] void Fail(const std::string& path, const char* what, int error)
{
    throw std::runtime_error("cannot write " + path + ": " + what + ": " + std::strerror(error));
}

} // namespace

void ReplaceFile(const std::string& path, const std::string& contents)
{
    // Beside the file, so that the rename stays within one file system; made
    // anew (never through a link left there), with the mode the umask gives.
    static std::atomic<unsigned> made{0};
    std::string name;
    int file = -1;
    // Only a name already taken earns another try, 16 at most. Each takes the next counter value:
    // for "x" in process 812, "x.812.0.tmp" and then "x.812.1.tmp".
    for (int attempt = 0; attempt < 16 && file < 0; ++attempt) {
        name = path + "." + std::to_string(getpid()) + "." + std::to_string(made++) + ".tmp";
        file = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (file < 0 && errno != EEXIST) {
            break;
        }
    }
    if (file < 0) {
        Fail(path, "cannot make a temporary file beside it", errno);
    }
    std::size_t written = 0;
    while (written < contents.size()) {
        const ssize_t count = write(file, contents.data() + written, contents.size() - written);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            // Saved before close and unlink, which may overwrite errno. A write of zero bytes sets
            // no errno, so it is reported as a full disk.
            const int error = count < 0 ? errno : ENOSPC;
            close(file);
            unlink(name.c_str());
            Fail(path, "write", error);
        }
        written += static_cast<std::size_t>(count);
    }
    if (close(file) != 0) {
        const int error = errno;
        unlink(name.c_str());
        Fail(path, "close", error);
    }
    if (rename(name.c_str(), path.c_str()) != 0) {
        const int error = errno;
        unlink(name.c_str());
        Fail(path, "rename", error);
    }
}

} // namespace qel::platform
