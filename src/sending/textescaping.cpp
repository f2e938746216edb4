#include "textescaping.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__) && !defined(VXMETRICS_PORTABLE_TEXT)
#include <emmintrin.h>
#endif

namespace qel {

using markup::escapes;

namespace {

constexpr std::size_t blockUnits = 16;

bool NeedsEscape(char16_t c) { return c < std::size(escapes.reference) && !escapes.reference[c].empty(); }

// The references padded to eight units, so that each is written with one
// fixed-size copy.
struct CPaddedReferences {
    static constexpr std::size_t width = 8;
    char16_t units[std::size(escapes.reference)][width] = {};
    std::uint8_t length[std::size(escapes.reference)] = {};
    constexpr CPaddedReferences()
    {
        for (std::size_t c = 0; c < std::size(escapes.reference); ++c) {
            for (std::size_t k = 0; k < escapes.reference[c].size(); ++k) {
                units[c][k] = escapes.reference[c][k];
            }
            length[c] = static_cast<std::uint8_t>(escapes.reference[c].size());
        }
    }
};
constexpr CPaddedReferences paddedReferences;
// A padded reference reaches past its unit's share of the bound by at most
// the padding.
static_assert(maxEscapedUnits <= CPaddedReferences::width &&
                  CPaddedReferences::width <= maxEscapedUnits + escapeSlackUnits,
              "a padded reference stays within the slack");

// Writes the reference of `c`, which needs one; writes the whole padding.
inline char16_t* WriteReference(char16_t* out, char16_t c)
{
    std::memcpy(out, paddedReferences.units[c], sizeof paddedReferences.units[c]);
    return out + paddedReferences.length[c];
}

#if defined(__SSE2__) && !defined(VXMETRICS_PORTABLE_TEXT)

inline __m128i EscapedLanes(__m128i units)
{
    const __m128i markupLanes = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi16(units, _mm_set1_epi16(u'&')), _mm_cmpeq_epi16(units, _mm_set1_epi16(u'<'))),
        _mm_cmpeq_epi16(units, _mm_set1_epi16(u'>')));
    const __m128i breakLanes =
        _mm_or_si128(_mm_cmpeq_epi16(units, _mm_set1_epi16(u'\n')), _mm_cmpeq_epi16(units, _mm_set1_epi16(u'\r')));
    return _mm_or_si128(markupLanes, breakLanes);
}

#endif

} // namespace

// Every block is copied whole before it is looked at; where it holds a
// character to escape, the output moves on only to that character, its
// reference overwrites the rest of the copy and the next block starts just
// after it. What was written so far never exceeds the bound of the text read
// so far, so a block's copy stays within the bound of the block's text.
char16_t* WriteEscaped(char16_t* out, std::u16string_view text)
{
    const char16_t* in = text.data();
    const char16_t* const end = in + text.size();
#if defined(__SSE2__) && !defined(VXMETRICS_PORTABLE_TEXT)
    while (end - in >= static_cast<std::ptrdiff_t>(blockUnits)) {
        const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
        const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 8));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), first);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), second);
        const auto marked = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_packs_epi16(EscapedLanes(first), EscapedLanes(second))));
        if (marked == 0) {
            in += blockUnits;
            out += blockUnits;
            continue;
        }
        const auto before = static_cast<unsigned>(__builtin_ctz(marked));
        out = WriteReference(out + before, in[before]);
        in += before + 1;
    }
    // The tail, under sixteen units: from four units on, looked at as two
    // overlapping loads within it (a unit seen twice changes nothing), and
    // copied as two overlapping stores when it holds nothing to escape; else
    // one by one below.
    const auto tailUnits = static_cast<std::size_t>(end - in);
    if (tailUnits >= 8) {
        const __m128i head = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
        const __m128i tail = _mm_loadu_si128(reinterpret_cast<const __m128i*>(end - 8));
        if (_mm_movemask_epi8(_mm_or_si128(EscapedLanes(head), EscapedLanes(tail))) == 0) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out), head);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + tailUnits - 8), tail);
            return out + tailUnits;
        }
    } else if (tailUnits >= 4) {
        const __m128i head = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(in));
        const __m128i tail = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(end - 4));
        if (_mm_movemask_epi8(EscapedLanes(_mm_unpacklo_epi64(head, tail))) == 0) {
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out), head);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out + tailUnits - 4), tail);
            return out + tailUnits;
        }
    }
#else
    // Plain loops over each block, which compilers vectorise: a block with
    // nothing to escape is copied whole, any other one unit by unit.
    while (end - in >= static_cast<std::ptrdiff_t>(blockUnits)) {
        bool marked = false;
        for (std::size_t k = 0; k < blockUnits; ++k) {
            const char16_t c = in[k];
            marked |= c == u'&' || c == u'<' || c == u'>' || c == u'\n' || c == u'\r';
        }
        if (!marked) {
            std::memcpy(out, in, blockUnits * sizeof(char16_t));
            in += blockUnits;
            out += blockUnits;
            continue;
        }
        for (std::size_t k = 0; k < blockUnits; ++k) {
            if (NeedsEscape(in[k])) {
                out = WriteReference(out, in[k]);
            } else {
                *out++ = in[k];
            }
        }
        in += blockUnits;
    }
#endif
    for (; in != end; ++in) {
        const char16_t c = *in;
        if (c > u'>' || !NeedsEscape(c)) {
            *out++ = c;
        } else {
            out = WriteReference(out, c);
        }
    }
    return out;
}

} // namespace qel
