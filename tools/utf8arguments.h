// Command-line text to the library's UTF-16.
#ifndef QEL_TOOLS_UTF8ARGUMENTS_H
#define QEL_TOOLS_UTF8ARGUMENTS_H

#include <string>

namespace qel::tools {

// The UTF-16 form of a UTF-8 argument; throws std::invalid_argument naming
// the option for invalid UTF-8.
std::u16string WideArgument(const std::string& option, const std::string& value);

} // namespace qel::tools

#endif
