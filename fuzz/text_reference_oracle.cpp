#include "text_reference_oracle.h"

#include "part_timing.h"
#include "support/text_references.h"
#include "textescaping.h"
#include "xmlrules.h"

#include <cstdio>
#include <string>
#include <vector>

namespace qel::fuzzing {

void CheckBlockWiseTextRules(const std::uint8_t* data, std::size_t size)
{
    const CPartTimer timer(EPart::textReferences);
    for (std::size_t start = 0; start < 2 && start < size; ++start) {
        std::u16string text((size - start) / 2, u'\0');
        for (std::size_t i = 0; i < text.size(); ++i) {
            text[i] = static_cast<char16_t>(data[start + 2 * i] | (data[start + 2 * i + 1] << 8));
        }
        if (qel::HasNonXmlCharacter(text) != qel::testing::HasNonXmlCharacterPerUnit(text)) {
            std::fprintf(stderr, "block-wise XML character check differs from the per-unit one\n");
            __builtin_trap();
        }
        std::vector<char16_t> blockWise(qel::EscapedBound(text) + qel::escapeSlackUnits);
        std::vector<char16_t> perUnit(qel::EscapedBound(text) + 1);
        const std::size_t blockLength =
            static_cast<std::size_t>(qel::WriteEscaped(blockWise.data(), text) - blockWise.data());
        const std::size_t perUnitLength =
            static_cast<std::size_t>(qel::testing::WriteEscapedPerUnit(perUnit.data(), text) - perUnit.data());
        bool same = blockLength == perUnitLength;
        for (std::size_t i = 0; same && i < blockLength; ++i) {
            same = blockWise[i] == perUnit[i];
        }
        if (!same) {
            std::fprintf(stderr, "block-wise escaping differs from the per-unit one\n");
            __builtin_trap();
        }
    }
}

} // namespace qel::fuzzing
