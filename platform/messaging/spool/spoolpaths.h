// The paths a file spool is reached by: its folder, and a destination's
// folder below it, made from what the application names.
#ifndef QEL_PLATFORM_MESSAGING_SPOOLPATHS_H
#define QEL_PLATFORM_MESSAGING_SPOOLPATHS_H

#include <string>

namespace qel::messaging {

// `folder` made absolute against the current folder, so that a later change
// of working folder does not move the spool, and without trailing slashes.
std::string AbsoluteFolder(std::string folder);

// The folder below the spool for `destination`; throws std::invalid_argument
// for one that is empty, or has an empty, "." or ".." segment, a NUL or a
// backslash.
std::string DestinationPath(const std::u16string& destination);

} // namespace qel::messaging

#endif
