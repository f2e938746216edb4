// One input's run: its operations on three metrics objects and the one-shot
// sends, each checked against the model as it goes.
#ifndef VXMETRICS_FUZZ_SESSION_H
#define VXMETRICS_FUZZ_SESSION_H

#include "input_decoding.h"

namespace qel::fuzzing {

// Decodes and runs the operations of `input` until its end or the most steps
// an input may take.
void RunSession(CByteReader& input);

} // namespace qel::fuzzing

#endif
