// A libFuzzer target that does next to nothing, built with the same
// instrumentation and sanitizers as metrics_fuzzer: the inputs a second it
// runs are the most this machine gives under them, the floor that
// metrics_fuzzer's rate is read against (scripts/fuzz prints both).
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    volatile std::uint8_t sum = 0;
    for (std::size_t i = 0; i < size; ++i) {
        sum = static_cast<std::uint8_t>(sum + data[i]);
    }
    return 0;
}
