// An mqtt:// or mqtts:// url, with the environment, as the options an MQTT
// transport runs with. Nothing here goes to the network.
//
// Options: qos=0|1|2 (1), max_buffered=N messages not yet acknowledged
// (10000), exit_flush_ms=N (2000), spool=DIR (the default spool folder) with
// spool_fsync=1, spool_max_files=N and spool_max_bytes=N as file: has them,
// keepalive=SECONDS (60); mqtts:// also cafile=, certfile=, keyfile= (PEM).
// Credentials come from the url, else from QBUS_USERNAME / QBUS_PASSWORD.
#ifndef QEL_PLATFORM_MESSAGING_MQTTSETTINGS_H
#define QEL_PLATFORM_MESSAGING_MQTTSETTINGS_H

#include "messaging/spool/filespool.h"
#include "messaging/url/messagingsettings.h"
#include "messaging/url/transporturl.h"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace qel::messaging {

struct CMqttSettings {
    std::string masked; // the url as it may be shown; never the password
    std::string host;   // an IPv6 address without brackets, as libmosquitto looks it up
    int port = 1883;
    bool tls = false;
    int qos = 1;
    std::size_t maxBuffered = 10000;
    std::chrono::milliseconds exitFlush{2000};
    int keepAliveSeconds = 60;
    std::optional<std::string> username;
    std::optional<std::string> password;
    std::string caFile;
    std::string certFile;
    std::string keyFile;
    std::string spoolFolder; // absolute; empty when there is none
    CSpoolLimits spoolLimits;
};

// Throws std::invalid_argument for a malformed url or unknown options.
// Without `exitSpool` there is no spool folder, and spool= is refused. The
// spool folder named is made (and checked) here, as a file: url's is.
CMqttSettings MakeMqttSettings(const CTransportUrl& url, bool exitSpool, const CMessagingSettings& environment);

} // namespace qel::messaging

#endif
