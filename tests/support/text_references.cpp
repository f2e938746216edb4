/*
 * Walks UTF-16 text unit by unit, either to find what XML forbids or to copy it with the library's
 * own escape table applied.
 */
#include "support/text_references.h"

#include "metricmarkup.h"

#include <cstring>
#include <iterator>

namespace qel::testing {

bool HasNonXmlCharacterPerUnit(std::u16string_view text)
{
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 == text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) {
                return true; // a high surrogate without its low one
            }
            // Steps over the low half as well; otherwise the next pass would report it as a
            // surrogate without its partner.
            ++i;
            continue;
        }
        if ((c >= 0xDC00 && c <= 0xDFFF) || (c < 0x20 && c != 0x09 && c != 0x0A && c != 0x0D) || c == 0xFFFE ||
            c == 0xFFFF) {
            return true;
        }
    }
    return false;
}

char16_t* WriteEscapedPerUnit(char16_t* out, std::u16string_view text)
{
    const auto& references = markup::escapes.reference;
    for (const char16_t c : text) {
        // The bound is tested before the lookup because a unit can lie beyond the table; an empty
        // entry means the unit is copied unchanged.
        if (c < std::size(references) && !references[c].empty()) {
            std::memcpy(out, references[c].data(), references[c].size() * sizeof(char16_t));
            out += references[c].size();
        } else {
            *out++ = c;
        }
    }
    return out;
}

} // namespace qel::testing
