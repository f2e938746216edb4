/*
 * Writes each message to standard output as one line of UTF-8 and flushes it at once. Nothing is
 * queued between calls, so flushing and shutting down only flush stdio and ignore their timeout.
 */
#include "messaging/stdouttransport.h"

#include "messaging/messagingstats.h"
#include "textconversion.h"

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <system_error>

namespace qel::messaging {

void CStdoutTransport::SendLocked(SentMessage message)
{
    std::string line = platform::Utf16ToUtf8(message.contents);
    line += '\n';
    // fwrite may only fill stdio's buffer, so the fflush is what brings out a failed write; the
    // throw then skips the delivered count.
    if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0) {
        throw std::runtime_error("cannot write the message to standard output: " +
                                 std::generic_category().message(errno));
    }
    ++StatsCounters().delivered;
}

bool CStdoutTransport::FlushLocked(std::chrono::milliseconds) { return std::fflush(stdout) == 0; }

bool CStdoutTransport::ShutdownLocked(std::chrono::milliseconds) { return std::fflush(stdout) == 0; }

std::shared_ptr<CTransport> MakeStdoutTransport(const CTransportUrl& url)
{
    url.RequireKnownOptions({});
    if (!url.path.empty() || !url.host.empty()) {
        url.Refuse("\"stdout:\" takes nothing more");
    }
    return std::make_shared<CStdoutTransport>();
}

} // namespace qel::messaging
