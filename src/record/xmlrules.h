// What XML 1.0 (with namespaces) accepts as an element name and as text.
#ifndef QEL_RECORD_XMLRULES_H
#define QEL_RECORD_XMLRULES_H

#include <string>
#include <string_view>

namespace qel {

// True if `name` is a non-colonised XML name: a name start character
// (letter, '_', ...) followed by name characters (adding digits, '-', '.',
// ...), with no colon. Empty text is no name.
bool IsXmlNcName(const std::u16string& name);

// True if `text` holds a character XML 1.0 cannot carry at all: a control
// character other than tab, line feed and carriage return, U+FFFE, U+FFFF, or a
// surrogate without its partner. Looks at sixteen units a step.
bool HasNonXmlCharacter(std::u16string_view text);

} // namespace qel

#endif
