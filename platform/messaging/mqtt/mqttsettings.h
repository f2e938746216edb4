// An mqtt:// or mqtts:// url, with the environment, as the options an MQTT
// transport runs with (nothing here goes to the network), and the transport
// made from them.
//
//   mqtt://[user[:password]@]host[:port][?options]   (and mqtts://)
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

#include <memory>

namespace qel::messaging {

class CTransport;

struct CMqttSettings : CBrokerSettings {
    int qos = 1;
    int keepAliveSeconds = 60;
};

// Throws std::invalid_argument for a malformed url or unknown options.
// Without `exitSpool` there is no spool folder, and spool= is refused. The
// spool folder named is made (and checked) here, as a file: url's is.
CMqttSettings MakeMqttSettings(const CTransportUrl& url, bool exitSpool, const CMessagingSettings& environment);

// The transport (mqtttransport.cpp): every message is published to an MQTT
// broker (topic = destination, payload = contents as UTF-8, a reply address
// as the MQTT 5 response topic) over one connection per transport, made at
// the first send: a broker transport (brokertransport.h) with libmosquitto's
// client (mosquittoclient.h, in a module of its own).
//
// Send only queues. Each message is kept until the broker acknowledges it (or,
// at QoS 0, until it is written) and is sent again when a connection is lost
// before that. Shutdown, and the end of the process, flush for a bounded time
// and then store whatever is still unacknowledged in the file spool.
//
// Throws std::invalid_argument for a malformed url or unknown options.
// Without `exitSpool` nothing is spooled at the end, and spool= is refused.
std::shared_ptr<CTransport> MakeMqttTransport(const CTransportUrl& url, bool exitSpool);

} // namespace qel::messaging

#endif
