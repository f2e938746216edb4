/*
 * Swaps the transport in use for a scope's lifetime, and makes sends fail by throwing.
 */
#include "support/capturing_transport.h"

#include <stdexcept>

namespace qel::testing {

void CThrowingTransport::DoSend(messaging::SentMessage)
{
    ++attempts;
    if (mode == Mode::standard) {
        throw std::runtime_error(what);
    }
    throw CForeignFailure{7};
}

CTransportScope::CTransportScope(std::shared_ptr<messaging::CTransport> transport)
    : replaced(messaging::ReplaceTransport(std::move(transport)))
{
    // Messages captured before this scope are dropped, so a test counts only its own.
    messaging::TakeSentMessages();
}

CTransportScope::~CTransportScope()
{
    messaging::TakeSentMessages();
    messaging::ReplaceTransport(std::move(replaced));
}

CMemoryScope::CMemoryScope() : CTransportScope(messaging::MakeTransport("memory:")) {}

} // namespace qel::testing
