// Names of spooled message files: "<nanoseconds>.<pid>_<token>.<sequence>",
// all zero-padded, so that names are unique across processes and sort in
// hand-over order within one; a non-empty reply address follows as
// ";reply=<percent-encoded UTF-8>".
#ifndef QEL_PLATFORM_MESSAGING_SPOOLNAMES_H
#define QEL_PLATFORM_MESSAGING_SPOOLNAMES_H

#include <optional>
#include <string>

namespace qel::messaging {

// A fresh name for a message with `replyAddress` (empty: none).
std::string NextSpoolName(const std::u16string& replyAddress);

// The reply address a name carries (empty: none); nullopt when what follows
// the marker is not percent-encoded UTF-8.
std::optional<std::u16string> ReplyAddressOf(const std::string& name);

} // namespace qel::messaging

#endif
