// For a broker url whose client cannot run in this process, a forked child
// of one whose client was running (its threads are not in the child, and a
// lock they held may be held for good): every message goes to the spool,
// whole before the send returns, for vxmetrics-relay to deliver; the first
// send says so.
#ifndef QEL_PLATFORM_MESSAGING_CHILDSPOOLTRANSPORT_H
#define QEL_PLATFORM_MESSAGING_CHILDSPOOLTRANSPORT_H

#include "messaging/filespool.h"
#include "messaging/filetransport.h"
#include "messaging/transport.h"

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
