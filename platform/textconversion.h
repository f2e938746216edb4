// Conversions between the library's UTF-16 text and UTF-8.
#ifndef QEL_PLATFORM_TEXTCONVERSION_H
#define QEL_PLATFORM_TEXTCONVERSION_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qel::platform {

// UTF-16 to UTF-8; a surrogate without its partner becomes U+FFFD, so the
// result is always valid UTF-8.
std::string Utf16ToUtf8(std::u16string_view text);
// The same into `out`, which it replaces, keeping its capacity: no allocation
// when the text fits.
void Utf16ToUtf8(std::u16string_view text, std::string& out);
// The same in two steps, for a caller that keeps the bytes elsewhere: how
// many bytes the UTF-8 of `text` takes, and writing them at `out`, which has
// room for that many; returns the end of what was written.
std::size_t Utf8Length(std::u16string_view text);
char* WriteUtf8(std::u16string_view text, char* out);

// Decodes one UTF-8 character at `cursor` and moves past it; false for a
// malformed, overlong or out-of-range sequence (encoded surrogates included).
bool DecodeUtf8(const unsigned char*& cursor, const unsigned char* end, char32_t& codePoint);

// UTF-8 to UTF-16; returns false (leaving `out` unspecified) for invalid
// UTF-8.
bool Utf8ToUtf16(std::string_view text, std::u16string& out);

// The offset of the first byte of `text` that does not begin a valid UTF-8
// sequence, or std::string_view::npos when the whole text is valid.
std::size_t FindInvalidUtf8(std::string_view text);

} // namespace qel::platform

// Converts `narrowLength` bytes of UTF-8 at `narrow` to zero-terminated UTF-16
// in `wide`. `bound` is the size of the `wide` buffer in bytes minus one, so at
// most (bound + 1) / 2 units are written, the terminating zero included; a
// longer text is cut at a character boundary. Returns non-zero on success; on
// invalid UTF-8 returns 0 and sets `*errorNumber` to EILSEQ, and with no room
// even for the terminator returns 0 with ERANGE.
std::uint32_t VXMBSToWCS(const char* narrow, std::size_t narrowLength, char16_t* wide, std::size_t bound,
                         std::uint32_t* errorNumber);

#endif
