// Moves the messages of the old spool layout (one file per message in
// <destination>/new/ and cur/) into the log, so that spools made by an
// earlier version are delivered with no step for the user. Each file is
// checked and read as the old relay read it (legacyfile.h), appended as a
// record to a segment this importer writes, its id its file name and its
// reply address the one its name carries; once the segment is on stable
// storage (fdatasync) the files are removed. A crash in between leaves the
// file and its record: the next import appends it again with the same id, a
// repeat a consumer drops, never a loss. A file that cannot be delivered as
// it is goes to bad/ with its reason.
//
// One importer at a time per spool: it holds an open file description lock
// on byte 0 of the spool's marker file. It takes the files of cur/ too:
// they were claimed by a relay of the old version (the new relay claims
// nothing there).
#ifndef QEL_PLATFORM_MESSAGING_SPOOL_LEGACYIMPORT_H
#define QEL_PLATFORM_MESSAGING_SPOOL_LEGACYIMPORT_H

#include "messaging/spool/filespool.h"

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace qel::messaging {

struct CLegacyImport {
    bool ran = false; // false: nothing to open, or another importer is at work
    bool busy = false; // another importer is at work
    std::size_t imported = 0;
    std::size_t setAside = 0;
    std::vector<std::string> setAsideReports; // "set aside PATH: reason"
    std::vector<std::string> segments; // written, "<destination>/log/<stem>.seg"
    std::vector<std::string> problems; // what could not be done; the files stay
};

// Why a message read from a file cannot be delivered as it is (empty when it
// can): such a file is set aside under its own name rather than imported.
using CLegacyDefect = std::function<std::string(const SentMessage&)>;

// Imports every old-layout message of `spool` (an existing spool; nothing is
// made when there is none). Throws std::runtime_error when the spool cannot
// be opened or trusted. Folders the walk could not read are the spool's
// problems (CFileSpool::TakeProblems), as for any walk.
CLegacyImport ImportLegacyMessages(CFileSpool& spool, const CLegacyDefect& defect = {});

// The same for a relay: adds to `reports` a line for each file set aside
// ("set aside PATH: reason") and each problem, and returns how many were set
// aside. Throws nothing: a spool that cannot be opened is a report.
std::size_t ImportLegacyMessages(CFileSpool& spool, std::vector<std::string>& reports);

} // namespace qel::messaging

#endif
