// Texts from a spool made safe to print on a terminal: a file name or a
// metric's text may hold line breaks, escape sequences or bytes that are not
// UTF-8, and none of these may reach the terminal as they are.
#ifndef QEL_TOOLS_PRINTABLETEXT_H
#define QEL_TOOLS_PRINTABLETEXT_H

#include <cstddef>
#include <string>
#include <string_view>

namespace qel::tools {

// `text` with line feed, carriage return and tab written \n, \r and \t, other
// control characters (C0, DEL and C1) as \xHH or \u00HH, and each byte that is
// not part of a valid UTF-8 character as U+FFFD. The result is valid UTF-8.
std::string PrintableText(std::string_view text);

// The columns a printable text takes: one per character.
std::size_t DisplayWidth(std::string_view printable);

// `printable` cut to at most `width` columns, the last of them "…" when
// anything was cut.
std::string Clipped(std::string_view printable, std::size_t width);

} // namespace qel::tools

#endif
