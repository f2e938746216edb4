// amqp://[user[:password]@]host[:port][,host[:port]...][/vhost][?k=v&...]
// and amqps://... — every message is published to an AMQP 0-9-1 broker
// (RabbitMQ), to the default exchange with the destination as its routing
// key or to exchange=NAME, persistent, as application/xml in UTF-8, a reply
// address as reply_to; over one connection per transport to one node of the
// cluster at a time, made at the first send: a broker transport
// (brokertransport.h) with rabbitmq-c's client (rabbitclient.h, in a module
// of its own), from the url's settings (amqpsettings.h).
//
// Send only queues. Each message is kept until the broker confirms it and is
// sent again, through the next node, when a connection is lost before that;
// one the broker cannot route is counted failed. Shutdown, and the end of
// the process, flush for a bounded time and then store whatever is still
// unconfirmed in the file spool.
#ifndef QEL_PLATFORM_MESSAGING_AMQPTRANSPORT_H
#define QEL_PLATFORM_MESSAGING_AMQPTRANSPORT_H

#include "messaging/transport/transport.h"
#include "messaging/url/transporturl.h"

#include <memory>

namespace qel::messaging {

// Throws std::invalid_argument for a malformed url or unknown options.
// Without `exitSpool` nothing is spooled at the end, and spool= is refused.
std::shared_ptr<CTransport> MakeAmqpTransport(const CTransportUrl& url, bool exitSpool = true);

} // namespace qel::messaging

#endif
