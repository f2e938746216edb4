#include "widestring.h"

#include "textconversion.h"

#include <qel/vxexceptionw.h>

namespace qel {

std::u16string GetWideString(const std::string& text)
{
    char16_t buffer[256] = {};
    std::uint32_t errorNumber = 0;
    // 511 is the buffer's size in bytes minus one.
    if (VXMBSToWCS(text.data(), text.size(), buffer, 511, &errorNumber) != 0) {
        return std::u16string(buffer);
    }
    throw CVXExceptionw(u"vxetricsw: GetWideString", errorNumber, u"Error converting narrow string to wide");
}

} // namespace qel
