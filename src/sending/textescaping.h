// Writing a text as XML character data, with the references of
// metricmarkup.h for the characters that need one.
#ifndef QEL_SENDING_TEXTESCAPING_H
#define QEL_SENDING_TEXTESCAPING_H

#include "metricmarkup.h"

#include <cstddef>
#include <string_view>

namespace qel {

// The most units one unit of text becomes.
inline constexpr std::size_t maxEscapedUnits = markup::escapes.LongestReference();

// How far past the escaped text WriteEscaped may write, in units: it writes
// whole blocks and whole padded references ahead of where the text ends.
inline constexpr std::size_t escapeSlackUnits = 8;

// Room for `text` escaped, without the slack.
constexpr std::size_t EscapedBound(std::u16string_view text) { return text.size() * maxEscapedUnits; }

// Writes `text` escaped at `out` and returns where it ends. Looks at sixteen
// units a step, and needs room for EscapedBound(text) + escapeSlackUnits
// units at `out`; what lies past the returned end is scratch.
char16_t* WriteEscaped(char16_t* out, std::u16string_view text);

} // namespace qel

#endif
