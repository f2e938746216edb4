// Reading a message file of the old spool layout (one file per message in
// new/ or cur/), checked before anything is opened: the name must be a
// regular file of this user with a single link (a hard link may lead to a
// file outside the spool), no larger than the largest message the spool
// takes. A device or a pipe is never opened, and a file too large is never
// read.
#ifndef QEL_PLATFORM_MESSAGING_SPOOL_LEGACYFILE_H
#define QEL_PLATFORM_MESSAGING_SPOOL_LEGACYFILE_H

#include <optional>
#include <string>

namespace qel::messaging {

// The bytes of the file `name` of `folder`; nothing when there is no such
// file. Throws CUndeliverableFile (undeliverablefile.h) with the reason when it is
// not one that may be delivered as it is.
std::optional<std::string> ReadLegacyFile(int folder, const std::string& name);

} // namespace qel::messaging

#endif
