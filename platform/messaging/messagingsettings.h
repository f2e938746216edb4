// Settings of the messaging layer, read from the environment in this one place.
#ifndef QEL_PLATFORM_MESSAGING_MESSAGINGSETTINGS_H
#define QEL_PLATFORM_MESSAGING_MESSAGINGSETTINGS_H

#include <string>

namespace qel::messaging {

struct CMessagingSettings {
    std::string url; // QBUS_URL; empty when unset
};

CMessagingSettings ReadMessagingSettings();

// The transport url used when QBUS_URL is unset.
std::string DefaultTransportUrl();

} // namespace qel::messaging

#endif
