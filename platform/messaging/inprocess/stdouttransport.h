// stdout: — each message's contents as UTF-8 and a line feed on standard
// output, for looking at what an application sends. A write that fails (a
// reader that is gone, a full disk) fails the send with the reason; it never
// raises SIGPIPE in the process.
#ifndef QEL_PLATFORM_MESSAGING_STDOUTTRANSPORT_H
#define QEL_PLATFORM_MESSAGING_STDOUTTRANSPORT_H

#include "messaging/transport/transport.h"
#include "messaging/url/transporturl.h"

#include <memory>

namespace qel::messaging {

class CStdoutTransport final : public CLockedTransport {
protected:
    void SendLocked(SentMessage message) override;
    bool FlushLocked(std::chrono::milliseconds timeout) override;
    bool ShutdownLocked(std::chrono::milliseconds timeout) override;
};

std::shared_ptr<CTransport> MakeStdoutTransport(const CTransportUrl& url);

} // namespace qel::messaging

#endif
