// The library's block-wise text rules against their per-unit references in
// tests/support/text_references.
#ifndef VXMETRICS_FUZZ_TEXT_REFERENCE_ORACLE_H
#define VXMETRICS_FUZZ_TEXT_REFERENCE_ORACLE_H

#include <cstddef>
#include <cstdint>

namespace qel::fuzzing {

// The input's bytes read as UTF-16 units (and from its second byte on, so
// that both pairings of bytes are tried): the block-wise XML character check
// and escaper must agree with the per-unit ones exactly.
void CheckBlockWiseTextRules(const std::uint8_t* data, std::size_t size);

} // namespace qel::fuzzing

#endif
