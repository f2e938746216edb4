#include "fuzzer_clock.h"

namespace qel::fuzzing {

CFuzzerClock fuzzerClock;

} // namespace qel::fuzzing
