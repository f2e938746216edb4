/*
 * Converts text between UTF-16 and UTF-8, throwing std::invalid_argument for narrow text that is
 * not valid UTF-8.
 */
#include <qel/utf8.h>

#include "textconversion.h"

#include <cstdio>
#include <stdexcept>
#include <string>

namespace qel {

std::string ToUtf8(std::u16string_view text) { return platform::Utf16ToUtf8(text); }

std::u16string FromUtf8(std::string_view text)
{
    std::u16string wide;
    if (!platform::Utf8ToUtf16(text, wide)) {
        const std::size_t at = platform::FindInvalidUtf8(text);
        char byte[8];
        // Without the unsigned char cast, a byte such as 0xFF could be sign-extended and come out
        // as 0xFFFFFFFF.
        std::snprintf(byte, sizeof byte, "0x%02X", static_cast<unsigned>(static_cast<unsigned char>(text[at])));
        throw std::invalid_argument("qel::FromUtf8: not valid UTF-8: byte " + std::to_string(at) + " (" + byte +
                                    ") does not begin a valid sequence");
    }
    return wide;
}

} // namespace qel
