// A spool of the old layout (one file per message in new/ and cur/), made by
// hand as the version before the log left it.
#ifndef VXMETRICS_TESTS_OLD_SPOOL_H
#define VXMETRICS_TESTS_OLD_SPOOL_H

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace qel::testing {

// Makes `root` with its marker and the destination `destination`'s tmp/,
// new/ and cur/, all private; returns the destination's folder.
inline std::filesystem::path MakeOldSpool(const std::string& root, const std::string& destination)
{
    const std::filesystem::path folder = std::filesystem::path(root) / destination;
    for (const char* messages : {"tmp", "new", "cur"}) {
        std::filesystem::create_directories(folder / messages);
        chmod((folder / messages).c_str(), 0700);
    }
    for (std::filesystem::path at = folder; at.string().size() >= root.size(); at = at.parent_path()) {
        chmod(at.c_str(), 0700);
    }
    const std::filesystem::path marker = std::filesystem::path(root) / ".vxmetrics-spool";
    std::ofstream(marker) << "vxmetrics spool: messages waiting for delivery, one file each\n";
    chmod(marker.c_str(), 0600);
    return folder;
}

// Writes the message file `name` into `folder`, private.
inline void WriteOldMessage(const std::filesystem::path& folder, const std::string& name, const std::string& contents)
{
    std::ofstream(folder / name, std::ios::binary) << contents;
    chmod((folder / name).c_str(), 0600);
}

} // namespace qel::testing

#endif
