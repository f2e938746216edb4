// An mqtt:// or mqtts:// url, with the environment, as the options an MQTT
// transport runs with. Nothing here goes to the network.
//
// Options: those of every broker url (brokersettings.h: max_buffered=N
// messages not yet acknowledged (10000), exit_flush_ms=N (2000), spool=DIR
// (the default spool folder) with spool_fsync=1, spool_max_files=N and
// spool_max_bytes=N as file: has them; mqtts:// also cafile=, certfile=,
// keyfile= (PEM)), and qos=0|1|2 (1), keepalive=SECONDS (60). Credentials
// come from the url, else from QBUS_USERNAME / QBUS_PASSWORD.
#ifndef QEL_PLATFORM_MESSAGING_MQTTSETTINGS_H
#define QEL_PLATFORM_MESSAGING_MQTTSETTINGS_H

#include "messaging/core/brokersettings.h"
#include "messaging/url/messagingsettings.h"
#include "messaging/url/transporturl.h"

namespace qel::messaging {

struct CMqttSettings : CBrokerSettings {
    int qos = 1;
    int keepAliveSeconds = 60;
};

// Throws std::invalid_argument for a malformed url or unknown options.
// Without `exitSpool` there is no spool folder, and spool= is refused. The
// spool folder named is made (and checked) here, as a file: url's is.
CMqttSettings MakeMqttSettings(const CTransportUrl& url, bool exitSpool, const CMessagingSettings& environment);

} // namespace qel::messaging

#endif
