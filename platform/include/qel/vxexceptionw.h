// The exception thrown for every failure the metrics library raises itself.
#ifndef QEL_VXEXCEPTIONW_H
#define QEL_VXEXCEPTIONW_H

#include <qel/vxplatform_export.h>

#include <cstdint>
#include <exception>
#include <mutex>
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

    // The message as UTF-8 (lone surrogates become U+FFFD), made at the first
    // call: an exception that is caught and never asked for it costs no
    // conversion. Safe to call from several threads at once.
    const char* what() const noexcept override;

private:
    std::u16string source;
    std::uint32_t code;
    // Set once the narrow message is made. (It takes the room after `code`
    // that alignment left empty: the layout is unchanged.)
    mutable std::once_flag narrowMade;
    std::u16string message;
    mutable std::string narrowMessage;
};

} // namespace qel

#endif
