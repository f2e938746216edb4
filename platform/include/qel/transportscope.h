// A transport put in use for a while, and the one before it put back.
#ifndef QEL_TRANSPORTSCOPE_H
#define QEL_TRANSPORTSCOPE_H

#include <qel/vxplatform_export.h>

#include <string>

namespace qel::messaging {

// Puts the transport made from `url` in use, as UseTransport() does, and at
// its end puts back the transport that was in use before it: that very
// transport, neither flushed nor shut down meanwhile, with what it still
// held, or none if none was made yet (the next send then makes it from
// QBUS_URL, as it would have). The transport of the scope is then flushed for
// up to 2 seconds and shut down. Scopes that nest end in reverse order. The
// constructor throws std::invalid_argument for a url UseTransport() would
// refuse, and changes nothing then; the end never throws. In a child forked
// inside a scope, its end makes the transport again from the url the one
// before was made from, since the parent's is not the child's to use.
class VXPLATFORM_API CTransportScope {
public:
    explicit CTransportScope(const std::string& url);
    ~CTransportScope();
    CTransportScope(const CTransportScope&) = delete;
    CTransportScope& operator=(const CTransportScope&) = delete;

private:
    struct CSaved;
    CSaved* saved;
};

} // namespace qel::messaging

#endif
