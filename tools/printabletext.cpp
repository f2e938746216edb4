/*
 * Copies or escapes text one decoded UTF-8 character at a time, then measures and cuts the result
 * by counting the bytes that start a character. DisplayWidth and Clipped do not decode, so they
 * need text that PrintableText has already made valid UTF-8. A line is therefore escaped first and
 * cut last.
 */
#include "printabletext.h"

#include "textconversion.h"

#include <cstdio>

namespace qel::tools {

namespace {

bool IsContinuationByte(unsigned char byte) { return (byte & 0xC0) == 0x80; }

} // namespace

bool IsHiddenFormatCharacter(char32_t c)
{
    return c == 0x00AD || c == 0x061C || c == 0x180E || (c >= 0x200B && c <= 0x200F) ||
           (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x206F) ||
           c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB) || (c >= 0xE0000 && c <= 0xE007F);
}

std::string PrintableText(std::string_view text)
{
    std::string out;
    const auto* cursor = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = cursor + text.size();
    while (cursor < end) {
        const unsigned char* const start = cursor;
        char32_t codePoint = 0;
        if (!platform::DecodeUtf8(cursor, end, codePoint)) {
            // Goes on one byte after the failed start, wherever the decoder left the cursor: the
            // bytes FF FE give two U+FFFD, and a valid character right after them is kept.
            cursor = start + 1;
            out += "\xEF\xBF\xBD"; // U+FFFD
            continue;
        }
        char escaped[16] = {};
        if (codePoint == U'\n') {
            out += "\\n";
        } else if (codePoint == U'\r') {
            out += "\\r";
        } else if (codePoint == U'\t') {
            out += "\\t";
        } else if (codePoint < 0x20 || codePoint == 0x7F) {
            std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned>(codePoint));
            out += escaped;
        } else if ((codePoint >= 0x80 && codePoint <= 0x9F) || IsHiddenFormatCharacter(codePoint)) {
            std::snprintf(escaped, sizeof escaped, codePoint > 0xFFFF ? "\\U%08X" : "\\u%04X",
                          static_cast<unsigned>(codePoint));
            out += escaped;
        } else {
            out.append(reinterpret_cast<const char*>(start), static_cast<std::size_t>(cursor - start));
        }
    }
    return out;
}

std::size_t DisplayWidth(std::string_view printable)
{
    std::size_t width = 0;
    for (const char c : printable) {
        width += IsContinuationByte(static_cast<unsigned char>(c)) ? 0 : 1;
    }
    return width;
}

std::string Clipped(std::string_view printable, std::size_t width)
{
    if (DisplayWidth(printable) <= width) {
        return std::string(printable);
    }
    // No room even for the ellipsis, and width - 1 below would wrap around.
    if (width == 0) {
        return std::string();
    }
    // Keep width - 1 characters, then the ellipsis.
    std::size_t kept = 0;
    std::size_t bytes = 0;
    while (bytes < printable.size()) {
        // Stops at the first byte of the character that no longer fits, never inside one: "abcdef"
        // at width 4 gives "abc…".
        if (!IsContinuationByte(static_cast<unsigned char>(printable[bytes]))) {
            if (kept == width - 1) {
                break;
            }
            ++kept;
        }
        ++bytes;
    }
    return std::string(printable.substr(0, bytes)) + "\xE2\x80\xA6"; // U+2026
}

} // namespace qel::tools
