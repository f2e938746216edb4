// Why a folder cannot be opened as an existing spool (CFileSpool::OpenExisting
// and Adopt), so that whoever asked can say what to do about it.
#ifndef QEL_PLATFORM_MESSAGING_SPOOLREFUSAL_H
#define QEL_PLATFORM_MESSAGING_SPOOLREFUSAL_H

#include <stdexcept>
#include <string>
#include <utility>

namespace qel::messaging {

class CSpoolRefusal : public std::runtime_error {
public:
    enum class Kind {
        notSafe,   // a link, another user's, or writable by others
        inside,    // a folder inside the spool `root`
        unmarked,  // laid out as a spool but without the marker
        notASpool, // anything else
    };
    CSpoolRefusal(Kind kind, const std::string& what, std::string root = std::string())
        : std::runtime_error(what), kind(kind), root(std::move(root))
    {
    }
    Kind kind;
    std::string root;
};

} // namespace qel::messaging

#endif
