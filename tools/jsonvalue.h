// A strict JSON reader for what the tools take in (vxmetrics-send --batch):
// anything that is not valid JSON (RFC 8259) in valid UTF-8 is refused.
#ifndef QEL_TOOLS_JSONVALUE_H
#define QEL_TOOLS_JSONVALUE_H

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qel::tools {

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

} // namespace qel::tools

#endif
