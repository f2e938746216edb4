// Settings of the messaging layer, read from the environment in this one place.
#ifndef QEL_PLATFORM_MESSAGING_MESSAGINGSETTINGS_H
#define QEL_PLATFORM_MESSAGING_MESSAGINGSETTINGS_H

#include <optional>
#include <string>

namespace qel::messaging {

struct CMessagingSettings {
    std::string url;                     // QBUS_URL; empty when unset
    std::optional<std::string> username; // QBUS_USERNAME
    std::optional<std::string> password; // QBUS_PASSWORD
    std::string defaultSpoolFolder;      // $XDG_STATE_HOME/vxmetrics/spool, else ~/.local/state/...; empty if no home
    std::string log;                     // QBUS_LOG: "stderr" writes delivery events there
};

CMessagingSettings ReadMessagingSettings();

// The transport url used when QBUS_URL is unset: the default file spool.
std::string DefaultTransportUrl(const CMessagingSettings& settings);

} // namespace qel::messaging

#endif
