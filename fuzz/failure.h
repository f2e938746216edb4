// How the fuzzer reports a violation, and the text helpers its messages and
// comparisons use.
#ifndef VXMETRICS_FUZZ_FAILURE_H
#define VXMETRICS_FUZZ_FAILURE_H

#include "work_timing.h"
#include "textconversion.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>

namespace qel::fuzzing {

inline std::string Utf8(std::u16string_view text) { return platform::Utf16ToUtf8(text); }

// A violation is printed and traps, so that libFuzzer keeps the input.
[[noreturn]] inline void Fail(const std::string& what)
{
    std::fprintf(stderr, "metrics_fuzzer: %s\n", what.c_str());
    std::fflush(stderr);
    __builtin_trap();
}

// Fails with `what` unless `condition` holds; `what` is only built on failure.
#define REQUIRE(condition, what)                                                                                     \
    do {                                                                                                             \
        if (!(condition)) {                                                                                          \
            Fail(what);                                                                                              \
        }                                                                                                            \
    } while (false)

inline std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// Texts compare as blocks of memory, in one call, not unit by unit as the
// standard comparison of UTF-16 texts does.
inline bool SameText(std::u16string_view a, std::u16string_view b)
{
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(char16_t)) == 0);
}


// Runs an operation that has no failure on a valid object: nothing may escape
// it under either policy.
template <typename Call>
void Quietly(const char* name, Call&& call)
{
    const CWorkTimer timer(EWork::library);
    try {
        call();
    } catch (const std::exception& failure) {
        Fail(std::string(name) + " threw: " + failure.what());
    } catch (...) {
        Fail(std::string(name) + " threw");
    }
}

} // namespace qel::fuzzing

#endif
