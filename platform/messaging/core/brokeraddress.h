// What every broker client checks of an address and how it shows one it
// refuses. Inline, for the clients' modules as for the library.
#ifndef QEL_PLATFORM_MESSAGING_BROKERADDRESS_H
#define QEL_PLATFORM_MESSAGING_BROKERADDRESS_H

#include "textconversion.h"
#include "utf16.h"

#include <cstddef>
#include <cstdio>
#include <string>

namespace qel::messaging {

// `address` in UTF-8, into `wire`: empty, or why it cannot be an address of
// at most `maxBytes` bytes.
inline std::string ConvertAddress(const std::u16string& address, std::size_t maxBytes, std::string& wire)
{
    if (!platform::IsWellFormedUtf16(address)) {
        return "it is not valid UTF-16";
    }
    platform::Utf16ToUtf8(address, wire);
    if (wire.size() > maxBytes) {
        return "it is longer than " + std::to_string(maxBytes) + " bytes";
    }
    return std::string();
}

// An address as the text of its refusal shows it: on one printable line,
// control characters as escapes ("a\x0Ab").
inline std::string PrintableAddress(const std::u16string& address)
{
    std::string shown;
    for (const char byte : platform::Utf16ToUtf8(address)) {
        const auto unit = static_cast<unsigned char>(byte);
        if (unit < 0x20 || unit == 0x7F) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02X", unit);
            shown += escape;
        } else {
            shown += byte;
        }
    }
    return shown;
}

} // namespace qel::messaging

#endif
