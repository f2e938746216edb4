#include "text_reference_oracle.h"

#include "work_timing.h"
#include "support/text_references.h"
#include "textescaping.h"
#include "xmlrules.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace qel::fuzzing {
namespace {

// The escapers' buffers, kept from input to input so that they are not
// allocated and filled again each time. Each is sized to exactly what one
// call may write: vectors mark the room past their size, so that a write past
// the escaper's bound is caught as it would be in a buffer of its own.
struct CBuffers {
    std::vector<char16_t> blockWise;
    std::vector<char16_t> perUnit;
};

CBuffers& Buffers()
{
    static CBuffers buffers;
    return buffers;
}

} // namespace

void CheckBlockWiseTextRules(const std::uint8_t* data, std::size_t size)
{
    const CWorkTimer timer(EWork::textReferences);
    CBuffers& buffers = Buffers();
    for (std::size_t start = 0; start < 2 && start < size; ++start) {
        // The text is a string of its own, as an application's would be: a
        // short one in the string's own room, a longer one on the heap, so
        // that the block-wise rules start from either alignment.
        std::u16string text((size - start) / 2, u'\0');
        char16_t* units = text.data();
        const std::uint8_t* bytes = data + start;
        for (std::size_t i = 0; i < text.size(); ++i) {
            units[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
        }
        if (qel::HasNonXmlCharacter(text) != qel::testing::HasNonXmlCharacterPerUnit(text)) {
            std::fprintf(stderr, "block-wise XML character check differs from the per-unit one\n");
            __builtin_trap();
        }
        buffers.blockWise.resize(qel::EscapedBound(text) + qel::escapeSlackUnits);
        buffers.perUnit.resize(qel::EscapedBound(text) + 1);
        const std::size_t blockLength =
            static_cast<std::size_t>(qel::WriteEscaped(buffers.blockWise.data(), text) - buffers.blockWise.data());
        const std::size_t perUnitLength = static_cast<std::size_t>(
            qel::testing::WriteEscapedPerUnit(buffers.perUnit.data(), text) - buffers.perUnit.data());
        const bool same = blockLength == perUnitLength &&
                          (blockLength == 0 || std::memcmp(buffers.blockWise.data(), buffers.perUnit.data(),
                                                           blockLength * sizeof(char16_t)) == 0);
        if (!same) {
            std::fprintf(stderr, "block-wise escaping differs from the per-unit one\n");
            __builtin_trap();
        }
    }
}

} // namespace qel::fuzzing
