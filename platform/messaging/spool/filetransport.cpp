#include "messaging/spool/filetransport.h"

#include "messaging/transport/messagingstats.h"

#include <stdexcept>
#include <utility>

namespace qel::messaging {

CFileTransport::CFileTransport(CFileSpool spool) : spool(std::move(spool)) {}

void CFileTransport::DoSend(SentMessage message)
{
    spool.Store(message);
    ++StatsCounters().spooled;
}

// Every message is whole on disk before Send returns.
bool CFileTransport::DoFlush(std::chrono::milliseconds) { return true; }

// The open segments are closed, so that a relay takes them as final; the
// spool's folders close with the transport, once the last send that holds
// it has returned.
bool CFileTransport::DoShutdown(std::chrono::milliseconds)
{
    spool.CloseSegments();
    return true;
}

CFileSpool MakeFileSpool(const CTransportUrl& url)
{
    url.RequireKnownOptions({"fsync", "max_files", "max_bytes"});
    if (url.path.empty()) {
        url.Refuse("no spool folder; give file:DIR, or set XDG_STATE_HOME or HOME");
    }
    CSpoolLimits limits;
    limits.fsync = url.FlagOption("fsync", limits.fsync);
    limits.maxFiles = url.NumberOption("max_files", limits.maxFiles);
    limits.maxBytes = url.NumberOption("max_bytes", limits.maxBytes);
    return CFileSpool(AbsoluteFolder(url.path), limits);
}

std::shared_ptr<CTransport> MakeFileTransport(const CTransportUrl& url)
{
    return std::make_shared<CFileTransport>(MakeFileSpool(url));
}

} // namespace qel::messaging
