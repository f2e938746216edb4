// Wide text from the narrow text of a standard exception.
#ifndef QEL_PUBLIC_WIDESTRING_H
#define QEL_PUBLIC_WIDESTRING_H

#include <string>

namespace qel {

// At most 255 UTF-16 units of the UTF-8 `text`, up to its first zero
// character; throws CVXExceptionw if the text is not valid UTF-8.
std::u16string GetWideString(const std::string& text);

} // namespace qel

#endif
