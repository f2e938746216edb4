/*
 * Builds the settings of the spool used at exit from a transport's URL options, with the
 * environment's folder as the fallback for the spool option. The limits are read whether or not
 * there is a folder.
 */
#include "messaging/exitspoolsettings.h"

#include "messaging/filetransport.h"

namespace qel::messaging {

CExitSpoolSettings MakeExitSpoolSettings(const CTransportUrl& url, bool exitSpool,
                                         const CMessagingSettings& environment)
{
    CExitSpoolSettings settings;
    settings.limits.fsync = url.FlagOption("spool_fsync", settings.limits.fsync);
    settings.limits.maxFiles = url.NumberOption("spool_max_files", settings.limits.maxFiles);
    settings.limits.maxBytes = url.NumberOption("spool_max_bytes", settings.limits.maxBytes);
    // Without an exit spool the option is refused rather than ignored; the folder below then stays
    // empty and none is opened.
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

} // namespace qel::messaging
