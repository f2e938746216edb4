// The options every broker transport's url takes: max_buffered=N,
// exit_flush_ms=N, and the exit spool, spool=DIR (the default spool folder
// when absent) with spool_fsync=1, spool_max_files=N and spool_max_bytes=N as
// file: has them. The exit spool keeps the last copy of a message, so its
// limits and durability are the user's to choose. And the form of a
// protocol's own seconds (keepalive=, heartbeat=).
#ifndef QEL_PLATFORM_MESSAGING_BROKEROPTIONS_H
#define QEL_PLATFORM_MESSAGING_BROKEROPTIONS_H

#include "messaging/spool/filespool.h"
#include "messaging/url/messagingsettings.h"
#include "messaging/url/transporturl.h"

#include <chrono>
#include <cstddef>
#include <string>

namespace qel::messaging {

struct CExitSpoolSettings {
    std::string folder; // absolute; empty when there is none
    CSpoolLimits limits;
};

// Without `exitSpool` there is no spool folder, and spool= is refused
// (std::invalid_argument, as for every option in error). The folder named
// is made and checked here, as a file: url's is.
CExitSpoolSettings MakeExitSpoolSettings(const CTransportUrl& url, bool exitSpool,
                                         const CMessagingSettings& environment);

// max_buffered=N, at least 1, else `fallback`; throws std::invalid_argument.
std::size_t MaxBufferedOption(const CTransportUrl& url, std::size_t fallback);
// exit_flush_ms=N (2000), at most a day.
std::chrono::milliseconds ExitFlushOption(const CTransportUrl& url);
// A protocol's NAME=SECONDS (keepalive=, heartbeat=), at most 65535, else
// `fallback`; throws std::invalid_argument.
int SecondsOption(const CTransportUrl& url, const std::string& name, int fallback);

} // namespace qel::messaging

#endif
