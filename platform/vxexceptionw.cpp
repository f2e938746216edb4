#include <qel/vxexceptionw.h>

#include "textconversion.h"

namespace qel {

namespace {
std::u16string TextOrEmpty(const char16_t* text)
{
    return text != nullptr ? std::u16string(text) : std::u16string();
}
} // namespace

CVXExceptionw::CVXExceptionw(const char16_t* source, std::uint32_t code, const char16_t* message)
    : source(TextOrEmpty(source)),
      code(code),
      message(TextOrEmpty(message)),
      narrowMessage(platform::Utf16ToUtf8(this->message))
{
}

CVXExceptionw::CVXExceptionw(const CVXExceptionw& other) = default;
CVXExceptionw& CVXExceptionw::operator=(const CVXExceptionw& other) = default;
CVXExceptionw::~CVXExceptionw() = default;

std::u16string CVXExceptionw::GetSource() const { return source; }
std::uint32_t CVXExceptionw::GetCode() const { return code; }
std::u16string CVXExceptionw::GetMessage() const { return message; }

const char* CVXExceptionw::what() const noexcept { return narrowMessage.c_str(); }

} // namespace qel
