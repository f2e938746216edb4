// The plain, one-character-at-a-time forms of the library's block-wise text
// checks, which the tests and the fuzzer hold those checks to. Kept here, not
// in the library: nothing but a test calls them.
#ifndef VXMETRICS_TESTS_TEXT_REFERENCES_H
#define VXMETRICS_TESTS_TEXT_REFERENCES_H

#include <string_view>

namespace qel::testing {

// True if `text` holds a character XML 1.0 cannot carry: a control character
// other than tab, line feed and carriage return, U+FFFE, U+FFFF, or a
// surrogate without its partner. Decodes one code point at a time.
bool HasNonXmlCharacterPerUnit(std::u16string_view text);

// Writes `text` escaped at `out`, one unit at a time and nothing past its
// end, with the document's own references; returns where it ends.
char16_t* WriteEscapedPerUnit(char16_t* out, std::u16string_view text);

} // namespace qel::testing

#endif
