// The exception thrown for every failure the metrics library raises itself.
#ifndef QEL_VXEXCEPTIONW_H
#define QEL_VXEXCEPTIONW_H

#include <qel/vxplatform_export.h>

#include <cstdint>
#include <exception>
#include <string>

namespace qel {

class VXPLATFORM_API CVXExceptionw : public std::exception {
public:
    // `source` names the raising operation ("Class::Method"), `code` is 0 for
    // the library's own checks, `message` is the text for the user. A null
    // pointer is taken as empty text.
    CVXExceptionw(const char16_t* source, std::uint32_t code, const char16_t* message);
    CVXExceptionw(const CVXExceptionw& other);
    CVXExceptionw& operator=(const CVXExceptionw& other);
    ~CVXExceptionw() override;

    std::u16string GetSource() const;
    std::uint32_t GetCode() const;
    std::u16string GetMessage() const;

    // The message as UTF-8 (lone surrogates become U+FFFD).
    const char* what() const noexcept override;

private:
    std::u16string source;
    std::uint32_t code;
    std::u16string message;
    std::string narrowMessage;
};

} // namespace qel

#endif
