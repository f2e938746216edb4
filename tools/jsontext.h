// JSON string literals for the tools' machine-readable output.
#ifndef QEL_TOOLS_JSONTEXT_H
#define QEL_TOOLS_JSONTEXT_H

#include <string>
#include <string_view>

namespace qel::tools {

// `text` as a JSON string literal, quotes included. `text` is UTF-8 as far as
// it is valid; each byte that is not part of a valid UTF-8 character (a file
// name can hold any byte) becomes U+FFFD, so that the result is always valid
// JSON in valid UTF-8. Control characters are escaped (\n, \t, ... or
// \u00XX), and so are U+2028 and U+2029, which some JSON readers take for line
// breaks; other characters are written as they are.
std::string JsonString(std::string_view text);

} // namespace qel::tools

#endif
