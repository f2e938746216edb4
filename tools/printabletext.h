// Texts from a spool made safe to print on a terminal: a file name or a
// metric's text may hold line breaks, escape sequences or bytes that are not
// UTF-8, and none of these may reach the terminal as they are.
#ifndef QEL_TOOLS_PRINTABLETEXT_H
#define QEL_TOOLS_PRINTABLETEXT_H

#include <cstddef>
#include <string>
#include <string_view>

namespace qel::tools {

// True for a character that changes how the text around it shows without
// showing itself: bidirectional embeddings, overrides, isolates and marks
// (U+202A..U+202E, U+2066..U+2069, U+200E, U+200F, U+061C), zero-width and
// invisible characters (U+200B..U+200D, U+2060..U+2064, U+FEFF, U+00AD,
// U+180E, the deprecated U+206A..U+206F, the tags U+E0000..U+E007F), the
// annotation controls U+FFF9..U+FFFB, and the line and paragraph
// separators U+2028 and U+2029.
bool IsHiddenFormatCharacter(char32_t codePoint);

// `text` with line feed, carriage return and tab written \n, \r and \t, other
// control characters (C0, DEL and C1) as \xHH or \u00HH, the hidden format
// characters above as \uHHHH (\UHHHHHHHH beyond U+FFFF), and each byte that
// is not part of a valid UTF-8 character as U+FFFD. The result is valid UTF-8.
std::string PrintableText(std::string_view text);

// The columns a printable text takes: one per character.
std::size_t DisplayWidth(std::string_view printable);

// `printable` cut to at most `width` columns, the last of them "…" when
// anything was cut.
std::string Clipped(std::string_view printable, std::size_t width);

} // namespace qel::tools

#endif
