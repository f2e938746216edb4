#include "xmlrules.h"

#include "utf16.h"

#include <cstdint>

#if defined(__SSE2__) && !defined(VXMETRICS_PORTABLE_TEXT)
#include <emmintrin.h>
#endif

namespace qel {

using platform::IsHighSurrogate;
using platform::IsLowSurrogate;

namespace {

constexpr char32_t invalidCodePoint = 0xFFFFFFFF;

// Decodes the code point at `index` and moves past it; a surrogate without
// its partner decodes as invalidCodePoint.
char32_t NextCodePoint(std::u16string_view text, std::size_t& index)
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

// Which ASCII characters may start a name (1) or continue one (2): keys are
// nearly always ASCII, so they are checked without decoding.
struct CAsciiNameClasses {
    std::uint8_t of[128] = {};
    constexpr CAsciiNameClasses()
    {
        for (char c = 'A'; c <= 'Z'; ++c) {
            of[static_cast<unsigned char>(c)] = 3;
            of[static_cast<unsigned char>(c - 'A' + 'a')] = 3;
        }
        for (char c = '0'; c <= '9'; ++c) {
            of[static_cast<unsigned char>(c)] = 2;
        }
        of[static_cast<unsigned char>('_')] = 3;
        of[static_cast<unsigned char>('-')] = 2;
        of[static_cast<unsigned char>('.')] = 2;
    }
};
constexpr CAsciiNameClasses asciiNameClasses;

bool IsXmlCharacter(char32_t c)
{
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

// Checks the code points that start in [index, stop) one by one: where the
// next one starts (past `stop` when a pair straddles it), or npos at the first
// that XML cannot carry.
std::size_t CheckPerUnit(std::u16string_view text, std::size_t index, std::size_t stop)
{
    while (index < stop) {
        if (!IsXmlCharacter(NextCodePoint(text, index))) {
            return std::u16string_view::npos;
        }
    }
    return index;
}

// Units a step of the block-wise check.
constexpr std::size_t blockUnits = 16;

// One bit per unit of a block, the first unit in the lowest bit.
struct CBlockClasses {
    unsigned forbidden; // controls other than tab, line feed, carriage return; U+FFFE, U+FFFF
    unsigned high;      // high surrogates
    unsigned low;       // low surrogates
};

#if defined(__SSE2__) && !defined(VXMETRICS_PORTABLE_TEXT)

// One bit per unit of the 16 at `units`, set where both 16-bit lanes of
// `first` and `second` are all ones.
inline unsigned BitsOf(__m128i first, __m128i second)
{
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(first, second)));
}

inline void ClassifyHalf(__m128i units, __m128i& forbidden, __m128i& high, __m128i& low)
{
    const __m128i zero = _mm_setzero_si128();
    // Below 0x20: saturating subtraction leaves nothing.
    const __m128i control = _mm_cmpeq_epi16(_mm_subs_epu16(units, _mm_set1_epi16(0x1F)), zero);
    const __m128i allowed = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi16(units, _mm_set1_epi16(0x9)),
                                                      _mm_cmpeq_epi16(units, _mm_set1_epi16(0xA))),
                                         _mm_cmpeq_epi16(units, _mm_set1_epi16(0xD)));
    const __m128i nonCharacter = _mm_cmpeq_epi16(_mm_or_si128(units, _mm_set1_epi16(1)), _mm_set1_epi16(-1));
    forbidden = _mm_or_si128(_mm_andnot_si128(allowed, control), nonCharacter);
    const __m128i surrogateBits = _mm_and_si128(units, _mm_set1_epi16(static_cast<short>(0xFC00)));
    high = _mm_cmpeq_epi16(surrogateBits, _mm_set1_epi16(static_cast<short>(0xD800)));
    low = _mm_cmpeq_epi16(surrogateBits, _mm_set1_epi16(static_cast<short>(0xDC00)));
}

// Whether any unit of the block is below 0x20, a surrogate, U+FFFE or
// U+FFFF: only such a block needs a closer look.
inline __m128i SpecialHalf(__m128i units)
{
    const __m128i control = _mm_cmpeq_epi16(_mm_subs_epu16(units, _mm_set1_epi16(0x1F)), _mm_setzero_si128());
    const __m128i surrogate = _mm_cmpeq_epi16(_mm_and_si128(units, _mm_set1_epi16(static_cast<short>(0xF800))),
                                              _mm_set1_epi16(static_cast<short>(0xD800)));
    const __m128i nonCharacter = _mm_cmpeq_epi16(_mm_or_si128(units, _mm_set1_epi16(1)), _mm_set1_epi16(-1));
    return _mm_or_si128(_mm_or_si128(control, surrogate), nonCharacter);
}

inline bool HasSpecialUnit(const char16_t* units)
{
    const __m128i first = SpecialHalf(_mm_loadu_si128(reinterpret_cast<const __m128i*>(units)));
    const __m128i second = SpecialHalf(_mm_loadu_si128(reinterpret_cast<const __m128i*>(units + 8)));
    return _mm_movemask_epi8(_mm_or_si128(first, second)) != 0;
}

// The same question for the `count` units at `units`, 4 to 15 of them, read
// as two overlapping loads that stay within them: a unit read twice changes
// nothing about whether any is special. False for fewer than four.
inline bool TailHasSpecialUnit(const char16_t* units, std::size_t count)
{
    __m128i lanes;
    if (count >= 8) {
        lanes = _mm_or_si128(SpecialHalf(_mm_loadu_si128(reinterpret_cast<const __m128i*>(units))),
                             SpecialHalf(_mm_loadu_si128(reinterpret_cast<const __m128i*>(units + count - 8))));
    } else {
        const __m128i head = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(units));
        const __m128i tail = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(units + count - 4));
        lanes = SpecialHalf(_mm_unpacklo_epi64(head, tail));
    }
    return _mm_movemask_epi8(lanes) != 0;
}

constexpr bool tailsAreReadInBlocks = true;

inline CBlockClasses Classify(const char16_t* units)
{
    __m128i forbidden[2];
    __m128i high[2];
    __m128i low[2];
    ClassifyHalf(_mm_loadu_si128(reinterpret_cast<const __m128i*>(units)), forbidden[0], high[0], low[0]);
    ClassifyHalf(_mm_loadu_si128(reinterpret_cast<const __m128i*>(units + 8)), forbidden[1], high[1], low[1]);
    return {BitsOf(forbidden[0], forbidden[1]), BitsOf(high[0], high[1]), BitsOf(low[0], low[1])};
}

#else

// Written as plain loops over the block, which compilers vectorise.
inline bool HasSpecialUnit(const char16_t* units)
{
    bool special = false;
    for (std::size_t k = 0; k < blockUnits; ++k) {
        const char16_t c = units[k];
        special |= c < 0x20 || (c & 0xF800) == 0xD800 || c >= 0xFFFE;
    }
    return special;
}

inline bool TailHasSpecialUnit(const char16_t*, std::size_t) { return true; }

constexpr bool tailsAreReadInBlocks = false;

inline CBlockClasses Classify(const char16_t* units)
{
    CBlockClasses classes{0, 0, 0};
    for (std::size_t k = 0; k < blockUnits; ++k) {
        const char16_t c = units[k];
        const bool forbidden = (c < 0x20 && c != 0x9 && c != 0xA && c != 0xD) || c >= 0xFFFE;
        classes.forbidden |= static_cast<unsigned>(forbidden) << k;
        classes.high |= static_cast<unsigned>((c & 0xFC00) == 0xD800) << k;
        classes.low |= static_cast<unsigned>((c & 0xFC00) == 0xDC00) << k;
    }
    return classes;
}

#endif

} // namespace

bool IsXmlNcName(const std::u16string& name)
{
    if (name.empty()) {
        return false;
    }
    std::size_t index = 0;
    // ASCII first, a table look per unit; the rest decoded.
    if (name[0] < 128) {
        if ((asciiNameClasses.of[name[0]] & 1) == 0) {
            return false;
        }
        index = 1;
        while (index < name.size() && name[index] < 128) {
            if (asciiNameClasses.of[name[index]] == 0) {
                return false;
            }
            ++index;
        }
    } else if (!IsNameStartCharacter(NextCodePoint(name, index))) {
        return false;
    }
    while (index < name.size()) {
        if (!IsNameCharacter(NextCodePoint(name, index))) {
            return false;
        }
    }
    return true;
}

bool HasNonXmlCharacter(std::u16string_view text)
{
    // Within a block, each high surrogate must be followed by a low one and
    // each low one preceded by a high one: the lows sit exactly one place
    // after the highs. `pendingHigh` carries a high surrogate in a block's
    // last unit over to the next block's first.
    std::size_t index = 0;
    unsigned pendingHigh = 0;
    for (; index + blockUnits <= text.size(); index += blockUnits) {
        const char16_t* units = text.data() + index;
        if (pendingHigh == 0 && !HasSpecialUnit(units)) {
            continue;
        }
        const CBlockClasses block = Classify(units);
        if (block.forbidden != 0 || block.low != (((block.high << 1) | pendingHigh) & 0xFFFFu)) {
            return true;
        }
        pendingHigh = block.high >> (blockUnits - 1);
    }
    // The tail, under sixteen units: from four units on, first as a whole
    // (see TailHasSpecialUnit); else, or if it holds a special unit, one by
    // one, where the units most texts are made of pass with one comparison
    // each, and the first other one, or the high surrogate still waiting for
    // its partner, hands over to the per-unit rule.
    if (pendingHigh != 0) {
        return CheckPerUnit(text, index - 1, text.size()) == std::u16string_view::npos;
    }
    const std::size_t tailUnits = text.size() - index;
    if (tailsAreReadInBlocks && tailUnits >= 4 && !TailHasSpecialUnit(text.data() + index, tailUnits)) {
        return false;
    }
    for (; index < text.size(); ++index) {
        const char16_t c = text[index];
        if (c < 0x20 || c >= 0xD800) {
            return CheckPerUnit(text, index, text.size()) == std::u16string_view::npos;
        }
    }
    return false;
}

} // namespace qel
