// UTF-16 code unit classes shared by every piece of code that walks wide text.
#ifndef QEL_PLATFORM_UTF16_H
#define QEL_PLATFORM_UTF16_H

#include <cstddef>
#include <string_view>

namespace qel::platform {

constexpr bool IsHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
constexpr bool IsLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// True if every surrogate in `text` is half of a pair.
constexpr bool IsWellFormedUtf16(std::u16string_view text)
{
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (IsHighSurrogate(text[i]) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
            ++i;
        } else if (IsHighSurrogate(text[i]) || IsLowSurrogate(text[i])) {
            return false;
        }
    }
    return true;
}

} // namespace qel::platform

#endif
