// UTF-16 code unit classes shared by every piece of code that walks wide text.
#ifndef QEL_PLATFORM_UTF16_H
#define QEL_PLATFORM_UTF16_H

namespace qel::platform {

constexpr bool IsHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
constexpr bool IsLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

} // namespace qel::platform

#endif
