/*
 * Compares the device and inode of standard error, joined as text such as "8:1234", with
 * $JOURNAL_STREAM; an unset variable or a failed fstat gives false.
 */
#include "service/journalstream.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace qel::platform {

bool StandardErrorIsJournal()
{
    const char* stream = std::getenv("JOURNAL_STREAM");
    struct stat info {};
    if (stream == nullptr || fstat(STDERR_FILENO, &info) != 0) {
        return false;
    }
    return std::string(stream) == std::to_string(static_cast<unsigned long long>(info.st_dev)) + ":" +
                                      std::to_string(static_cast<unsigned long long>(info.st_ino));
}

} // namespace qel::platform
