// Conversions between UTF-8 and the UTF-16 texts of the library's interface,
// for an application that prints what the library returns (an error message,
// say) or has its own texts in UTF-8.
#ifndef QEL_UTF8_H
#define QEL_UTF8_H

#include <qel/vxmetrics_export.h>

#include <string>
#include <string_view>

namespace qel {

// The UTF-8 form of `text`. A surrogate without its partner becomes U+FFFD,
// so every text converts, and printing a message never throws (short of
// memory).
VXMETRICS_API std::string ToUtf8(std::u16string_view text);

// The UTF-16 form of the UTF-8 `text`. Throws std::invalid_argument, naming
// the offending byte, for text that is not UTF-8: a stray, truncated or
// overlong sequence, an encoded surrogate, or a value above U+10FFFF.
VXMETRICS_API std::u16string FromUtf8(std::string_view text);

} // namespace qel

#endif
