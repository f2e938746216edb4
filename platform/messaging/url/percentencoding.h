// Percent escapes (%XX) under each rule set the messaging layer writes or
// reads: one function per rule set, so that every writer of a form agrees
// with its readers.
#ifndef QEL_PLATFORM_MESSAGING_PERCENTENCODING_H
#define QEL_PLATFORM_MESSAGING_PERCENTENCODING_H

#include <optional>
#include <string>
#include <string_view>

namespace qel::messaging {

// Decodes every %XX escape (hex digits in either case). Nullopt when a % is
// not followed by two hex digits.
std::optional<std::string> PercentDecode(std::string_view text);

// Escapes only what a file url reserves in its path, % and ?, so that any
// folder name reads back unchanged.
std::string PercentEncodeUrlPath(std::string_view text);

// Escapes every byte but A-Z a-z 0-9 - _ . as %XX with uppercase hex: text
// that is safe in a file name.
std::string PercentEncodeUnreserved(std::string_view text);

} // namespace qel::messaging

#endif
