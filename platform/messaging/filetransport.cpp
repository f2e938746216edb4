/*
 * Builds a disk spool from a transport URL and wraps it in a transport whose send is a store into
 * that spool. Nothing is queued in memory here, so flush and shutdown ignore their timeouts and
 * report success at once.
 */
#include "messaging/filetransport.h"

#include "messaging/messagingstats.h"

#include <unistd.h>

#include <cstdlib>

#include <stdexcept>
#include <utility>

namespace qel::messaging {

CFileTransport::CFileTransport(CFileSpool spool) : spool(std::move(spool)) {}

void CFileTransport::SendLocked(SentMessage message)
{
    // Throws when the spool is full or the destination is unusable, so the counter below counts
    // stored messages only.
    spool.Store(message);
    ++StatsCounters().spooled;
}

// Every message is whole on disk before Send returns.
bool CFileTransport::FlushLocked(std::chrono::milliseconds) { return true; }

bool CFileTransport::ShutdownLocked(std::chrono::milliseconds) { return true; }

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
    std::string folder = url.path;
    if (folder[0] != '/') {
        // Pinned now, so that a later change of working folder does not move
        // the spool.
        char* current = getcwd(nullptr, 0);
        // If getcwd fails, the folder stays relative; otherwise the buffer it allocated must be
        // freed here.
        if (current != nullptr) {
            folder = std::string(current) + "/" + folder;
            free(current);
        }
    }
    // "/a/b//" becomes "/a/b"; the size check keeps a bare "/" from becoming empty.
    while (folder.size() > 1 && folder.back() == '/') {
        folder.pop_back();
    }
    return CFileSpool(folder, limits);
}

std::shared_ptr<CTransport> MakeFileTransport(const CTransportUrl& url)
{
    return std::make_shared<CFileTransport>(MakeFileSpool(url));
}

} // namespace qel::messaging
