#include <qel/vxexceptionw.h>

#include "textconversion.h"

#include <utility>

namespace qel {

namespace {
std::u16string TextOrEmpty(const char16_t* text)
{
    return text != nullptr ? std::u16string(text) : std::u16string();
}

// What what() gives when there is no memory to convert the message.
const char* const unconvertedMessage = "qel::CVXExceptionw (no memory to convert the message)";
} // namespace

// Most of the library's exceptions are absorbed by an object's error policy
// and only their UTF-16 message is read: the UTF-8 text is left to what().
CVXExceptionw::CVXExceptionw(const char16_t* source, std::uint32_t code, const char16_t* message)
    : source(TextOrEmpty(source)), code(code), message(TextOrEmpty(message))
{
}

// A copy makes its own narrow message when asked: the original's may be in
// the making on another thread.
CVXExceptionw::CVXExceptionw(const CVXExceptionw& other)
    : std::exception(other), source(other.source), code(other.code), message(other.message)
{
}

CVXExceptionw& CVXExceptionw::operator=(const CVXExceptionw& other)
{
    if (this != &other) {
        // The narrow text is made here, before anything changes, so that a
        // conversion that runs out of memory leaves this exception as it was;
        // the flag is then set for good, whether what() had set it or not.
        std::string narrow = platform::Utf16ToUtf8(other.message);
        std::u16string newSource = other.source;
        std::u16string newMessage = other.message;
        std::exception::operator=(other);
        source = std::move(newSource);
        code = other.code;
        message = std::move(newMessage);
        narrowMessage = std::move(narrow);
        std::call_once(narrowMade, [] {});
    }
    return *this;
}

CVXExceptionw::~CVXExceptionw() = default;

std::u16string CVXExceptionw::GetSource() const { return source; }
std::uint32_t CVXExceptionw::GetCode() const { return code; }
std::u16string CVXExceptionw::GetMessage() const { return message; }

const char* CVXExceptionw::what() const noexcept
{
    try {
        std::call_once(narrowMade, [this] {
            // Nothing may leave here: a conversion that runs out of memory
            // leaves the flag set and the text empty.
            try {
                platform::Utf16ToUtf8(message, narrowMessage);
            } catch (...) {
                narrowMessage.clear();
            }
        });
    } catch (...) {
        return unconvertedMessage; // the system refused to run the conversion
    }
    // Only an empty message converts to an empty text.
    return narrowMessage.empty() && !message.empty() ? unconvertedMessage : narrowMessage.c_str();
}

} // namespace qel
