// Length limits on stored texts, counted in UTF-16 code units.
#ifndef QEL_RECORD_TEXTLIMITS_H
#define QEL_RECORD_TEXTLIMITS_H

#include <cstddef>
#include <string>

namespace qel {

// How many leading units of `text` to keep under `maxUnits`: all of them if
// the text fits, else `maxUnits`, or one fewer where the cut would separate a
// surrogate pair (a half character would corrupt the text).
std::size_t LengthWithin(const std::u16string& text, std::size_t maxUnits);

// Stores the leading units of `text` that fit in `maxUnits` into `target`.
void AssignWithin(std::u16string& target, const std::u16string& text, std::size_t maxUnits);

} // namespace qel

#endif
