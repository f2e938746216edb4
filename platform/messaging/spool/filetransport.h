// file:DIR — every message becomes one record in a durable spool, whole
// before the hand-over returns. Options: fsync=1, max_files=N, max_bytes=N.
// Sends from several threads append at once: the spool takes no lock of the
// process on the way but shared ones (filespool.h).
#ifndef QEL_PLATFORM_MESSAGING_FILETRANSPORT_H
#define QEL_PLATFORM_MESSAGING_FILETRANSPORT_H

#include "messaging/spool/filespool.h"
#include "messaging/transport/transport.h"
#include "messaging/url/transporturl.h"

#include <memory>

namespace qel::messaging {

class CFileTransport final : public CTransport {
public:
    explicit CFileTransport(CFileSpool spool);

protected:
    void DoSend(SentMessage message) override;
    bool DoFlush(std::chrono::milliseconds timeout) override;
    bool DoShutdown(std::chrono::milliseconds timeout) override;

private:
    CFileSpool spool;
};

// The spool a file url names, with its limits; throws std::invalid_argument
// for a url without a folder or with unknown options.
CFileSpool MakeFileSpool(const CTransportUrl& url);

std::shared_ptr<CTransport> MakeFileTransport(const CTransportUrl& url);

} // namespace qel::messaging

#endif
