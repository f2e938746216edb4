#include "textconversion.h"

#include <cerrno>

#include "utf16.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qel::platform {

namespace {

// Writes one code point as UTF-8 at `cursor`; returns the end of what it wrote.
char* WriteUtf8(char* cursor, char32_t codePoint)
{
    if (codePoint < 0x80) {
        *cursor++ = static_cast<char>(codePoint);
    } else if (codePoint < 0x800) {
        *cursor++ = static_cast<char>(0xC0 | (codePoint >> 6));
        *cursor++ = static_cast<char>(0x80 | (codePoint & 0x3F));
    } else if (codePoint < 0x10000) {
        *cursor++ = static_cast<char>(0xE0 | (codePoint >> 12));
        *cursor++ = static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        *cursor++ = static_cast<char>(0x80 | (codePoint & 0x3F));
    } else {
        *cursor++ = static_cast<char>(0xF0 | (codePoint >> 18));
        *cursor++ = static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
        *cursor++ = static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        *cursor++ = static_cast<char>(0x80 | (codePoint & 0x3F));
    }
    return cursor;
}

} // namespace

// Decodes one UTF-8 character at `*cursor`, or returns false for a malformed,
// overlong or out-of-range sequence (surrogates included).
bool DecodeUtf8(const unsigned char*& cursor, const unsigned char* end, char32_t& codePoint)
{
    const unsigned char lead = *cursor;
    std::size_t length = 0;
    char32_t minimum = 0;
    if (lead < 0x80) {
        codePoint = lead;
        ++cursor;
        return true;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2;
        codePoint = lead & 0x1F;
        minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        codePoint = lead & 0x0F;
        minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        codePoint = lead & 0x07;
        minimum = 0x10000;
    } else {
        return false;
    }
    if (static_cast<std::size_t>(end - cursor) < length) {
        return false;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char next = cursor[i];
        if ((next & 0xC0) != 0x80) {
            return false;
        }
        codePoint = (codePoint << 6) | (next & 0x3F);
    }
    if (codePoint < minimum || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
        return false;
    }
    cursor += length;
    return true;
}


bool Utf8ToUtf16(std::string_view text, std::u16string& out)
{
    // Never more UTF-16 units than UTF-8 bytes: written in place, ASCII a
    // unit at a time, then cut to what was written.
    out.resize(text.size());
    char16_t* written = out.data();
    const auto* cursor = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned char* const end = cursor + text.size();
    // The leading ASCII run, usually the whole text, widened in one loop.
    const unsigned char* ascii = cursor;
    while (ascii != end && *ascii < 0x80) {
        ++ascii;
    }
    for (; cursor != ascii; ++cursor) {
        *written++ = static_cast<char16_t>(*cursor);
    }
    while (cursor != end) {
        if (*cursor < 0x80) {
            *written++ = static_cast<char16_t>(*cursor++);
            continue;
        }
        char32_t codePoint = 0;
        if (!DecodeUtf8(cursor, end, codePoint)) {
            out.clear();
            return false;
        }
        if (codePoint >= 0x10000) {
            const char32_t offset = codePoint - 0x10000;
            *written++ = static_cast<char16_t>(0xD800 + (offset >> 10));
            *written++ = static_cast<char16_t>(0xDC00 + (offset & 0x3FF));
        } else {
            *written++ = static_cast<char16_t>(codePoint);
        }
    }
    out.resize(static_cast<std::size_t>(written - out.data()));
    return true;
}

std::size_t FindInvalidUtf8(std::string_view text)
{
    const auto* const begin = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned char* const end = begin + text.size();
    const unsigned char* cursor = begin;
    while (cursor != end) {
        char32_t codePoint = 0;
        if (!DecodeUtf8(cursor, end, codePoint)) {
            return static_cast<std::size_t>(cursor - begin);
        }
    }
    return std::string_view::npos;
}

namespace {

// How many units from `from` on are ASCII, counted in blocks of eight: the
// run ends before the first block that holds another character, or before
// the last units that do not fill a block.
std::size_t AsciiBlocks(const char16_t* from, std::size_t size)
{
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i notAscii = _mm_set1_epi16(static_cast<short>(0xFF80));
    for (; i + 8 <= size; i += 8) {
        const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i));
        const __m128i high = _mm_and_si128(units, notAscii);
        if (_mm_movemask_epi8(_mm_cmpeq_epi16(high, _mm_setzero_si128())) != 0xFFFF) {
            break;
        }
    }
#else
    (void)from;
    (void)size;
#endif
    return i;
}

// Writes `count` ASCII units (a multiple of eight, as AsciiBlocks found them)
// as bytes.
char* WriteAscii(char* cursor, const char16_t* from, std::size_t count)
{
#if defined(__SSE2__)
    std::size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i));
        const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i + 8));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(cursor + i), _mm_packus_epi16(low, high));
    }
    if (i < count) {
        const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(cursor + i), _mm_packus_epi16(low, low));
    }
#else
    for (std::size_t i = 0; i < count; ++i) {
        cursor[i] = static_cast<char>(from[i]);
    }
#endif
    return cursor + count;
}

} // namespace

// Runs of ASCII go eight units at a time: documents are converted on every
// send.
std::size_t Utf8Length(std::u16string_view text)
{
    const char16_t* const units = text.data();
    const std::size_t size = text.size();
    std::size_t length = 0;
    for (std::size_t i = 0; i < size; ++i) {
        const std::size_t ascii = AsciiBlocks(units + i, size - i);
        length += ascii;
        i += ascii;
        if (i == size) {
            break;
        }
        const char16_t unit = units[i];
        if (unit < 0x80) {
            length += 1;
        } else if (unit < 0x800) {
            length += 2;
        } else if (IsHighSurrogate(unit) && i + 1 < size && IsLowSurrogate(units[i + 1])) {
            length += 4;
            ++i;
        } else {
            length += 3; // the rest of the plane, and U+FFFD for a lone surrogate
        }
    }
    return length;
}

char* WriteUtf8(std::u16string_view text, char* cursor)
{
    const char16_t* const units = text.data();
    const std::size_t size = text.size();
    for (std::size_t i = 0; i < size; ++i) {
        const std::size_t ascii = AsciiBlocks(units + i, size - i);
        cursor = WriteAscii(cursor, units + i, ascii);
        i += ascii;
        if (i == size) {
            break;
        }
        char32_t codePoint = units[i];
        if (codePoint < 0x80) {
            *cursor++ = static_cast<char>(codePoint);
            continue;
        }
        if (IsHighSurrogate(units[i]) && i + 1 < size && IsLowSurrogate(units[i + 1])) {
            codePoint = 0x10000u + ((codePoint - 0xD800u) << 10) + (units[i + 1] - 0xDC00u);
            ++i;
        } else if (IsHighSurrogate(units[i]) || IsLowSurrogate(units[i])) {
            codePoint = 0xFFFD;
        }
        cursor = WriteUtf8(cursor, codePoint);
    }
    return cursor;
}

void Utf16ToUtf8(std::u16string_view text, std::string& out)
{
    // Measured first and then written into a text of the exact size, with no
    // capacity check per byte.
    out.clear(); // nothing to keep should it grow
    out.resize(Utf8Length(text));
    WriteUtf8(text, out.data());
}

std::string Utf16ToUtf8(std::u16string_view text)
{
    std::string out;
    Utf16ToUtf8(text, out);
    return out;
}

} // namespace qel::platform

using qel::platform::DecodeUtf8;


std::uint32_t VXMBSToWCS(const char* narrow, std::size_t narrowLength, char16_t* wide, std::size_t bound,
                         std::uint32_t* errorNumber)
{
    // (bound + 1) / 2 units, written so that the largest bound cannot overflow.
    const std::size_t capacity = bound / 2 + bound % 2;
    if (capacity == 0 || wide == nullptr || (narrow == nullptr && narrowLength != 0)) {
        if (errorNumber != nullptr) {
            *errorNumber = ERANGE;
        }
        return 0;
    }
    const std::size_t room = capacity - 1; // units before the terminator
    std::size_t written = 0;
    const auto* cursor = reinterpret_cast<const unsigned char*>(narrow);
    const unsigned char* const end = cursor + narrowLength;
    while (cursor != end) {
        char32_t codePoint = 0;
        if (!DecodeUtf8(cursor, end, codePoint)) {
            wide[0] = 0;
            if (errorNumber != nullptr) {
                *errorNumber = EILSEQ;
            }
            return 0;
        }
        const std::size_t units = codePoint >= 0x10000 ? 2 : 1;
        if (written + units > room) {
            break; // cut before a character that does not fit whole
        }
        if (units == 2) {
            const char32_t offset = codePoint - 0x10000;
            wide[written++] = static_cast<char16_t>(0xD800 + (offset >> 10));
            wide[written++] = static_cast<char16_t>(0xDC00 + (offset & 0x3FF));
        } else {
            wide[written++] = static_cast<char16_t>(codePoint);
        }
    }
    wide[written] = 0;
    return 1;
}
