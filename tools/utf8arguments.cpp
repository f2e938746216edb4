/*
 * Converts an option's value to UTF-16, or throws with the option's name in front of the reason.
 */
#include "utf8arguments.h"

#include "textconversion.h"

#include <stdexcept>

namespace qel::tools {

std::u16string WideArgument(const std::string& option, const std::string& value)
{
    std::u16string wide;
    if (!platform::Utf8ToUtf16(value, wide)) {
        throw std::invalid_argument(option + ": the value is not valid UTF-8");
    }
    return wide;
}

} // namespace qel::tools
