// A spooled file that can never be delivered as it is, as the spool's readers
// tell it.
#ifndef QEL_PLATFORM_MESSAGING_SPOOL_UNDELIVERABLEFILE_H
#define QEL_PLATFORM_MESSAGING_SPOOL_UNDELIVERABLEFILE_H

#include <stdexcept>

namespace qel::messaging {

// A spooled file that can never be delivered as it is; what() is the reason
// as a clause ("it is not a regular file").
class CUndeliverableFile : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace qel::messaging

#endif
