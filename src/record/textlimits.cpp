/*
 * Cuts texts to a unit limit without splitting a surrogate pair.
 */
#include "textlimits.h"

#include "utf16.h"

namespace qel {

using platform::IsHighSurrogate;
using platform::IsLowSurrogate;

std::size_t LengthWithin(const std::u16string& text, std::size_t maxUnits)
{
    if (text.size() <= maxUnits) {
        return text.size();
    }
    // The text is longer than maxUnits here, so text[maxUnits] exists. With a limit of 50, a pair
    // at indexes 49 and 50 leaves 49 units.
    if (maxUnits > 0 && IsHighSurrogate(text[maxUnits - 1]) && IsLowSurrogate(text[maxUnits])) {
        return maxUnits - 1;
    }
    return maxUnits;
}

void AssignWithin(std::u16string& target, const std::u16string& text, std::size_t maxUnits)
{
    target.assign(text, 0, LengthWithin(text, maxUnits));
}

} // namespace qel
