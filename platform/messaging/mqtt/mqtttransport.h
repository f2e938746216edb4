// mqtt://[user[:password]@]host[:port][?k=v&...] and mqtts://... — every
// message is published to an MQTT broker (topic = destination, payload =
// contents as UTF-8, a reply address as the MQTT 5 response topic) over one
// connection per transport, made at the first send: a broker transport
// (brokertransport.h) with libmosquitto's client (mosquittoclient.h, in a
// module of its own), from the url's settings (mqttsettings.h).
//
// Send only queues. Each message is kept until the broker acknowledges it (or,
// at QoS 0, until it is written) and is sent again when a connection is lost
// before that. Shutdown, and the end of the process, flush for a bounded time
// and then store whatever is still unacknowledged in the file spool.
#ifndef QEL_PLATFORM_MESSAGING_MQTTTRANSPORT_H
#define QEL_PLATFORM_MESSAGING_MQTTTRANSPORT_H

#include "messaging/transport/transport.h"
#include "messaging/url/transporturl.h"

#include <memory>

namespace qel::messaging {

// Throws std::invalid_argument for a malformed url or unknown options.
// Without `exitSpool` nothing is spooled at the end, and spool= is refused.
std::shared_ptr<CTransport> MakeMqttTransport(const CTransportUrl& url, bool exitSpool = true);

} // namespace qel::messaging

#endif
