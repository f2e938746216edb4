// A strict JSON reader for the tests of the tools' JSON output: anything that
// is not valid JSON (RFC 8259) in valid UTF-8 is refused, so that a test
// that reads output back also proves it valid.
#ifndef VXMETRICS_TESTS_JSON_VALUE_H
#define VXMETRICS_TESTS_JSON_VALUE_H

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qel::testing {

struct CJsonValue {
    enum class Kind { null, boolean, number, string, array, object };

    Kind kind = Kind::null;
    bool boolean = false;
    std::string text; // a number as written, or a string decoded to UTF-8
    std::vector<CJsonValue> items;
    std::vector<std::pair<std::string, CJsonValue>> members; // in document order, no name twice

    bool Has(const std::string& name) const;
    // The member `name`; throws std::out_of_range when there is none.
    const CJsonValue& operator[](const std::string& name) const;
    bool IsNull() const { return kind == Kind::null; }
};

// Throws std::invalid_argument, with the offset, for anything but one JSON
// value with optional white space around it.
CJsonValue ParseJson(std::string_view text);

} // namespace qel::testing

#endif
