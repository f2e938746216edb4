#include "spoolfolder.h"

#include "messaging/messagingsettings.h"

#include <unistd.h>

#include <cstdlib>

namespace qel::tools {

std::string AbsoluteFolder(std::string folder)
{
    if (!folder.empty() && folder[0] != '/') {
        char* current = getcwd(nullptr, 0);
        if (current != nullptr) {
            folder = std::string(current) + "/" + folder;
            std::free(current);
        }
    }
    while (folder.size() > 1 && folder.back() == '/') {
        folder.pop_back();
    }
    return folder;
}

std::string DefaultSpoolFolder() { return messaging::ReadMessagingSettings().defaultSpoolFolder; }

} // namespace qel::tools
