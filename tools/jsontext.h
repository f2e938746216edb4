// JSON string literals for the tools' machine-readable output.
#ifndef QEL_TOOLS_JSONTEXT_H
#define QEL_TOOLS_JSONTEXT_H

#include <string>
#include <string_view>

namespace qel::tools {

// `text` as a JSON string literal, quotes included. `text` is UTF-8 as far as
// it is valid; each byte that is not part of a valid UTF-8 character (a file
// name can hold any byte) becomes U+FFFD, so that the result is always valid
// JSON in valid UTF-8. Control characters, C1 included, are escaped (\n,
// \t, ... or \u00XX), and so are the hidden format characters of
// IsHiddenFormatCharacter (bidirectional controls, zero-width characters, and
// U+2028 and U+2029, which some JSON readers take for line breaks), so that a
// line shown on a terminal is not steered by them; other characters are
// written as they are.
std::string JsonString(std::string_view text);

} // namespace qel::tools

#endif
