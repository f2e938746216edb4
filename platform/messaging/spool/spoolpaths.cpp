/*
 * Turns what the application names into the path strings a spool is opened by. DestinationPath
 * works on the text alone and refuses whatever would not map to a plain path below the root, while
 * AbsoluteFolder also asks for the current folder.
 */
#include "messaging/spool/spoolpaths.h"

#include "textconversion.h"
#include "utf16.h"

#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace qel::messaging {

std::string DestinationPath(const std::u16string& destination)
{
    const auto refuse = [&](const std::string& why) {
        throw std::invalid_argument("destination \"" + platform::Utf16ToUtf8(destination) +
                                    "\" cannot name a spool folder: " + why);
    };
    if (destination.empty()) {
        refuse("it is empty");
    }
    // A NUL would end the name early once it is passed on as a C string.
    if (destination.find(u'\0') != std::u16string::npos) {
        refuse("it holds a NUL");
    }
    if (destination.find(u'\\') != std::u16string::npos) {
        refuse("it holds a backslash");
    }
    if (!platform::IsWellFormedUtf16(destination)) {
        refuse("it is not valid UTF-16");
    }
    const std::string path = platform::Utf16ToUtf8(destination);
    std::size_t start = 0;
    while (true) {
        const std::size_t end = path.find('/', start);
        const std::string segment = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // "/a", "a/" and "a//b" each give an empty segment; ".." would climb out of the spool.
        if (segment.empty() || segment == "." || segment == "..") {
            refuse("it has an empty, \".\" or \"..\" segment");
        }
        if (end == std::string::npos) {
            return path;
        }
        start = end + 1;
    }
}

std::string AbsoluteFolder(std::string folder)
{
    if (!folder.empty() && folder[0] != '/') {
        if (char* current = getcwd(nullptr, 0)) {
            folder = std::string(current) + "/" + folder;
            std::free(current);
        }
    }
    // Stops at one character, so "/" stays "/". With a trailing slash, EnclosingSpool would begin
    // its search at the folder itself.
    while (folder.size() > 1 && folder.back() == '/') {
        folder.pop_back();
    }
    return folder;
}

} // namespace qel::messaging
