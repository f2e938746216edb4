/*
 * Turns the options shared by broker urls into checked values, refusing bad ones through the url.
 * The number readers fetch a 64-bit value and bound it before narrowing, so a huge number cannot
 * wrap into a small or negative one. The exit spool's reader also makes its folder, so it has an
 * effect beyond its result.
 */
#include "messaging/core/brokeroptions.h"

#include "messaging/spool/filetransport.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace qel::messaging {

CExitSpoolSettings MakeExitSpoolSettings(const CTransportUrl& url, bool exitSpool,
                                         const CMessagingSettings& environment)
{
    CExitSpoolSettings settings;
    // The defaults of CSpoolLimits serve as fallbacks, so an option left out keeps the struct's
    // value.
    settings.limits.fsync = url.FlagOption("spool_fsync", settings.limits.fsync);
    settings.limits.maxFiles = url.NumberOption("spool_max_files", settings.limits.maxFiles);
    settings.limits.maxBytes = url.NumberOption("spool_max_bytes", settings.limits.maxBytes);
    if (!exitSpool && url.options.count("spool") != 0) {
        url.Refuse("option spool is not taken here: what is not delivered stays where it came from");
    }
    const std::string folder = exitSpool ? url.TextOption("spool", environment.defaultSpoolFolder) : "";
    if (!folder.empty()) {
        // Pinned now, like a file transport's folder.
        CTransportUrl spoolUrl;
        spoolUrl.scheme = "file";
        spoolUrl.path = folder;
        spoolUrl.masked = "file:" + folder;
        settings.folder = MakeFileSpool(spoolUrl).Folder();
    }
    return settings;
}

std::size_t MaxBufferedOption(const CTransportUrl& url, std::size_t fallback)
{
    const std::uint64_t maxBuffered = url.NumberOption("max_buffered", fallback);
    if (maxBuffered == 0) {
        url.Refuse("option max_buffered must be at least 1");
    }
    // Where size_t has 32 bits, 5000000000 becomes 4294967295 instead of wrapping to 705032704.
    return static_cast<std::size_t>(std::min<std::uint64_t>(maxBuffered, std::numeric_limits<std::size_t>::max()));
}

std::chrono::milliseconds ExitFlushOption(const CTransportUrl& url)
{
    const std::uint64_t exitFlush = url.NumberOption("exit_flush_ms", 2000);
    // Capped at 86400000 ms, one day, before the cast to the signed count; 0 is accepted.
    return std::chrono::milliseconds(
        static_cast<std::chrono::milliseconds::rep>(std::min<std::uint64_t>(exitFlush, 24ull * 3600 * 1000)));
}

int SecondsOption(const CTransportUrl& url, const std::string& name, int fallback)
{
    // The fallback must not be negative: the cast would make it huge, and the check below would
    // refuse it.
    const std::uint64_t seconds = url.NumberOption(name, static_cast<std::uint64_t>(fallback));
    if (seconds > 65535) {
        url.Refuse("option " + url.OptionInError(name) + " is more than 65535 seconds");
    }
    return static_cast<int>(seconds);
}

} // namespace qel::messaging
