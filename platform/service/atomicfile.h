// Replaces a file at once: the new contents go to a temporary file in the
// same folder, which is then renamed over it, so that a reader sees the old
// file or the new one, never a part.
#ifndef QEL_PLATFORM_SERVICE_ATOMICFILE_H
#define QEL_PLATFORM_SERVICE_ATOMICFILE_H

#include <string>

namespace qel::platform {

// Throws std::runtime_error with the cause when the file cannot be written;
// the temporary file is removed then.
void ReplaceFile(const std::string& path, const std::string& contents);

} // namespace qel::platform

#endif
