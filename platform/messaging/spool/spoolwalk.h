// The one walk over a spool's folders. A destination is a folder path below
// the root; its messages sit in the message folders tmp/, new/, cur/, log/
// (the segments, spool/segmentfiles.h) and bad/ directly below it. Folders are opened without following links and checked
// as storing checks them; a folder that fails is reported, not entered. A
// folder that holds a spool marker of its own is a different spool and is not
// entered either.
#ifndef QEL_PLATFORM_MESSAGING_SPOOLWALK_H
#define QEL_PLATFORM_MESSAGING_SPOOLWALK_H

#include <functional>
#include <string>
#include <vector>

namespace qel::messaging {

// tmp/, new/, cur/, log/, bad/: the order messages move in (a message of
// the old layout is taken into the log from new/ or cur/), and in which a
// destination's message folders are visited.
enum class CMessageFolder { tmp, fresh, claimed, log, setAside };

const char* MessageFolderName(CMessageFolder folder);

// An entry of a message folder that is not a folder itself.
struct CFolderEntry {
    std::string name;
    bool regular = false; // a regular file (not a link, device, pipe or socket)
    bool link = false;
};

struct CSpoolVisitor {
    // The entries of one message folder, open as `folder` while this runs.
    // Names starting with '.' are left out.
    std::function<void(const std::string& destination, CMessageFolder kind, int folder,
                       const std::vector<CFolderEntry>& entries)>
        messages;
    // Something a spool does not hold: a file outside a message folder, a
    // link, or a folder that cannot be trusted or opened. `path` is relative
    // to the root.
    std::function<void(const std::string& path, const std::string& why)> stray;
};

void WalkSpool(int root, const CSpoolVisitor& visitor);

} // namespace qel::messaging

#endif
