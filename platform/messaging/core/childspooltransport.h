// For a TLS broker url in a forked child of a process where a TLS client was
// running (a lock of the TLS library may be held for good by a thread that
// is not in the child): every message goes to the spool,
// whole before the send returns, for vxmetrics-relay to deliver; the first
// send says so.
#ifndef QEL_PLATFORM_MESSAGING_CHILDSPOOLTRANSPORT_H
#define QEL_PLATFORM_MESSAGING_CHILDSPOOLTRANSPORT_H

#include "messaging/spool/filespool.h"
#include "messaging/spool/filetransport.h"
#include "messaging/transport/transport.h"

#include <atomic>
#include <chrono>
#include <string>

namespace qel::messaging {

class CChildSpoolTransport final : public CTransport {
public:
    // `protocol` names the client in texts ("MQTT"), `masked` the url.
    CChildSpoolTransport(std::string protocol, std::string masked, CFileSpool spool);

protected:
    void DoSend(SentMessage message) override;
    bool DoFlush(std::chrono::milliseconds timeout) override { return files.Flush(timeout); }
    bool DoShutdown(std::chrono::milliseconds timeout) override { return files.Shutdown(timeout); }
    std::string Describe() const override { return "the " + protocol + " transport for " + masked; }

private:
    const std::string protocol;
    const std::string masked;
    const std::string folder;
    CFileTransport files;
    std::atomic<bool> told{false};
};

} // namespace qel::messaging

#endif
