// An amqp:// or amqps:// url, with the environment, as the options an AMQP
// 0-9-1 transport runs with (nothing here goes to the network), and the
// transport made from them.
//
//   amqp://[user[:password]@]host[:port][,host[:port]...][/vhost][?options]
//   (and amqps://)
//
// The hosts are nodes of one cluster, tried in turn. The vhost is
// percent-encoded; empty or missing is "/". Options: those of every broker
// url (brokersettings.h: max_buffered=N messages not yet confirmed (10000),
// exit_flush_ms=N (2000), spool=DIR (the default spool folder) with
// spool_fsync=1, spool_max_files=N and spool_max_bytes=N as file: has them;
// amqps:// also cafile=, certfile=, keyfile= (PEM)), and heartbeat=SECONDS
// (10; 0: none), exchange=NAME (the default exchange, the destination as
// routing key), declare=quorum (a durable quorum queue named after each
// destination, made when missing). Credentials come from the url, else from
// QBUS_USERNAME / QBUS_PASSWORD, else guest / guest.
#ifndef QEL_PLATFORM_MESSAGING_AMQPSETTINGS_H
#define QEL_PLATFORM_MESSAGING_AMQPSETTINGS_H

#include "messaging/core/brokersettings.h"
#include "messaging/url/messagingsettings.h"
#include "messaging/url/transporturl.h"

#include <memory>

#include <string>
#include <vector>

namespace qel::messaging {

class CTransport;

struct CAmqpHost {
    std::string host; // an IPv6 address without brackets
    int port = 5672;
};

// The username and password are always given: what the url and the
// environment leave out is empty, and guest / guest when they name neither.
struct CAmqpSettings : CBrokerSettings {
    std::vector<CAmqpHost> hosts; // every node, at least one; the first is host:port
    std::string vhost = "/";
    int heartbeatSeconds = 10;
    std::string exchange;       // empty: the default exchange
    bool declareQuorum = false; // declare=quorum
};

// Throws std::invalid_argument for a malformed url or unknown options.
// Without `exitSpool` there is no spool folder, and spool= is refused. The
// spool folder named is made (and checked) here, as a file: url's is.
CAmqpSettings MakeAmqpSettings(const CTransportUrl& url, bool exitSpool, const CMessagingSettings& environment);

// The transport (amqptransport.cpp): every message is published to an AMQP
// 0-9-1 broker (RabbitMQ), to the default exchange with the destination as
// its routing key or to exchange=NAME, persistent, as application/xml in
// UTF-8, a reply address as reply_to; over one connection per transport to
// one node of the cluster at a time, made at the first send: a broker
// transport (brokertransport.h) with rabbitmq-c's client (rabbitclient.h, in
// a module of its own).
//
// Send only queues. Each message is kept until the broker confirms it and is
// sent again, through the next node, when a connection is lost before that;
// one the broker cannot route is counted failed. Shutdown, and the end of
// the process, flush for a bounded time and then store whatever is still
// unconfirmed in the file spool.
//
// Throws std::invalid_argument for a malformed url or unknown options.
// Without `exitSpool` nothing is spooled at the end, and spool= is refused.
std::shared_ptr<CTransport> MakeAmqpTransport(const CTransportUrl& url, bool exitSpool);

} // namespace qel::messaging

#endif
