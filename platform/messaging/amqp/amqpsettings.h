// An amqp:// or amqps:// url, with the environment, as the options an AMQP
// 0-9-1 transport runs with. Nothing here goes to the network.
//
//   amqp://[user[:password]@]host[:port][,host[:port]...][/vhost][?options]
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

#include <string>
#include <vector>

namespace qel::messaging {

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

} // namespace qel::messaging

#endif
