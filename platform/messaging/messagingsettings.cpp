/*
 * Looks up the transport url and supplies the fallback one.
 */
#include "messaging/messagingsettings.h"

#include <cstdlib>

namespace qel::messaging {

CMessagingSettings ReadMessagingSettings()
{
    CMessagingSettings settings;
    // Set but empty gives an empty url, just like unset.
    if (const char* url = std::getenv("QBUS_URL")) {
        settings.url = url;
    }
    return settings;
}

std::string DefaultTransportUrl() { return "memory:"; }

} // namespace qel::messaging
