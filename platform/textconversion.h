// Conversions between the library's UTF-16 text and UTF-8.
#ifndef QEL_PLATFORM_TEXTCONVERSION_H
#define QEL_PLATFORM_TEXTCONVERSION_H

#include <string>

namespace qel::platform {

// UTF-16 to UTF-8; a surrogate without its partner becomes U+FFFD, so the
// result is always valid UTF-8.
std::string Utf16ToUtf8(const std::u16string& text);

} // namespace qel::platform

#endif
