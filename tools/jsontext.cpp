/*
 * Writes any bytes as a JSON string literal in one pass. ASCII is handled byte by byte, with
 * escapes where JSON needs them; everything else is decoded one UTF-8 character at a time and then
 * copied, escaped or replaced. The cursor moves on by at least one byte in each round, so broken
 * input cannot stall the loop.
 */
#include "jsontext.h"

#include "printabletext.h"
#include "textconversion.h"

#include <cstdio>

namespace qel::tools {

namespace {

void AppendEscapedUnit(std::string& out, unsigned unit)
{
    char escaped[16]; // room for any unsigned, so that no compiler sees a truncation
    std::snprintf(escaped, sizeof escaped, "\\u%04X", unit);
    out += escaped;
}

} // namespace

std::string JsonString(std::string_view text)
{
    std::string out = "\"";
    // Read as unsigned, since with a signed char the bytes from 0x80 up would be negative and pass
    // for ASCII.
    const auto* cursor = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = cursor + text.size();
    while (cursor < end) {
        const unsigned char byte = *cursor;
        if (byte < 0x80) {
            ++cursor;
            switch (byte) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (byte < 0x20) {
                    AppendEscapedUnit(out, byte);
                } else {
                    out += static_cast<char>(byte);
                }
            }
            continue;
        }
        const unsigned char* const start = cursor;
        char32_t codePoint = 0;
        if (!platform::DecodeUtf8(cursor, end, codePoint)) {
            // Only one byte is given up, wherever the failed decoding left the cursor, and the
            // next is looked at afresh: the bytes C3 28 become U+FFFD and "(".
            cursor = start + 1;
            out += "\xEF\xBF\xBD"; // U+FFFD
        } else if ((codePoint >= 0x80 && codePoint <= 0x9F) || IsHiddenFormatCharacter(codePoint)) {
            // Escaped, so that a terminal showing the line is not steered by
            // them; the string reads back the same.
            if (codePoint > 0xFFFF) {
                const unsigned offset = static_cast<unsigned>(codePoint) - 0x10000;
                AppendEscapedUnit(out, 0xD800 + (offset >> 10));
                AppendEscapedUnit(out, 0xDC00 + (offset & 0x3FF));
            } else {
                AppendEscapedUnit(out, static_cast<unsigned>(codePoint));
            }
        } else {
            out.append(reinterpret_cast<const char*>(start), static_cast<std::size_t>(cursor - start));
        }
    }
    out += '"';
    return out;
}

} // namespace qel::tools
