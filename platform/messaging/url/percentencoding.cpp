/*
 * Converts between raw bytes and %XX escapes, with one decoder and two encoders that differ in
 * which bytes they escape. Both encoders escape % itself, so the decoder restores the text of
 * either.
 */
#include "messaging/url/percentencoding.h"

namespace qel::messaging {

namespace {

const char hexDigits[] = "0123456789ABCDEF";

// Gives -1 for a character that is not a hex digit, since 0 is a valid value.
int HexValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// The byte must be unsigned: a negative char would give a negative table index. 0xE9 splits into
// 14 and 9 and is written as %E9.
void AppendEscape(std::string& out, unsigned char c)
{
    out += '%';
    out += hexDigits[c >> 4];
    out += hexDigits[c & 0x0F];
}

bool Unreserved(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
}

} // namespace

std::optional<std::string> PercentDecode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // A digit past the end counts as invalid, so a text ending in "%" or "%4" is refused
        // without reading beyond it.
        const int high = i + 1 < text.size() ? HexValue(text[i + 1]) : -1;
        const int low = i + 2 < text.size() ? HexValue(text[i + 2]) : -1;
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        // %2F gives 2 * 16 + 15 = 47, a slash. Output is not scanned again, so %2541 becomes "%41"
        // and not "A".
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

std::string PercentEncodeUrlPath(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Without escaping %, a folder really named "a%20b" would read back as "a b".
        if (c == '%' || c == '?') {
            AppendEscape(out, static_cast<unsigned char>(c));
        } else {
            out += c;
        }
    }
    return out;
}

std::string PercentEncodeUnreserved(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (Unreserved(static_cast<unsigned char>(c))) {
            out += c;
        } else {
            AppendEscape(out, static_cast<unsigned char>(c));
        }
    }
    return out;
}

} // namespace qel::messaging
