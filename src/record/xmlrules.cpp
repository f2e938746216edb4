#include "xmlrules.h"

#include "utf16.h"

namespace qel {

using platform::IsHighSurrogate;
using platform::IsLowSurrogate;

namespace {

constexpr char32_t invalidCodePoint = 0xFFFFFFFF;


// Decodes the code point at `index` and moves past it; a surrogate without
// its partner decodes as invalidCodePoint.
char32_t NextCodePoint(const std::u16string& text, std::size_t& index)
{
    const char16_t unit = text[index++];
    if (IsHighSurrogate(unit)) {
        if (index < text.size() && IsLowSurrogate(text[index])) {
            const char16_t low = text[index++];
            return 0x10000u + ((static_cast<char32_t>(unit) - 0xD800u) << 10) + (low - 0xDC00u);
        }
        return invalidCodePoint;
    }
    if (IsLowSurrogate(unit)) {
        return invalidCodePoint;
    }
    return unit;
}

bool IsNameStartCharacter(char32_t c)
{
    return (c >= U'A' && c <= U'Z') || c == U'_' || (c >= U'a' && c <= U'z') || (c >= 0xC0 && c <= 0xD6) ||
           (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) || (c >= 0x370 && c <= 0x37D) ||
           (c >= 0x37F && c <= 0x1FFF) || (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F) ||
           (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) || (c >= 0xF900 && c <= 0xFDCF) ||
           (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
}

bool IsNameCharacter(char32_t c)
{
    return IsNameStartCharacter(c) || c == U'-' || c == U'.' || (c >= U'0' && c <= U'9') || c == 0xB7 ||
           (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

bool IsXmlCharacter(char32_t c)
{
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

} // namespace

bool IsXmlNcName(const std::u16string& name)
{
    if (name.empty()) {
        return false;
    }
    std::size_t index = 0;
    if (!IsNameStartCharacter(NextCodePoint(name, index))) {
        return false;
    }
    while (index < name.size()) {
        if (!IsNameCharacter(NextCodePoint(name, index))) {
            return false;
        }
    }
    return true;
}

bool HasNonXmlCharacter(const std::u16string& text)
{
    for (std::size_t index = 0; index < text.size();) {
        if (!IsXmlCharacter(NextCodePoint(text, index))) {
            return true;
        }
    }
    return false;
}

} // namespace qel
