#include "messaging/mqtt/mqttsettings.h"

#include "messaging/core/brokeroptions.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <limits>
#include <utility>

namespace qel::messaging {

CMqttSettings MakeMqttSettings(const CTransportUrl& url, bool exitSpool, const CMessagingSettings& environment)
{
    CMqttSettings settings;
    settings.masked = url.masked;
    settings.tls = url.scheme == "mqtts";
    if (settings.tls) {
        url.RequireKnownOptions({"qos", "max_buffered", "exit_flush_ms", "spool", "spool_fsync", "spool_max_files",
                                 "spool_max_bytes", "keepalive", "cafile", "certfile", "keyfile"});
    } else {
        url.RequireKnownOptions({"qos", "max_buffered", "exit_flush_ms", "spool", "spool_fsync", "spool_max_files",
                                 "spool_max_bytes", "keepalive"});
    }
    if (url.host.empty()) {
        url.Refuse("expected " + url.scheme + "://[user[:password]@]host[:port][?options]");
    }
    if (url.hosts.size() > 1) {
        url.Refuse("an MQTT url takes one host");
    }
    if (!url.path.empty() && url.path != "/") {
        url.Refuse("an MQTT url takes no path; the topic is the message destination");
    }

    const std::uint64_t qos = url.NumberOption("qos", 1);
    if (qos > 2) {
        url.Refuse("option " + url.OptionInError("qos") + " is not 0, 1 or 2");
    }
    settings.qos = static_cast<int>(qos);
    settings.maxBuffered = MaxBufferedOption(url, settings.maxBuffered);
    settings.exitFlush = ExitFlushOption(url);
    const std::uint64_t keepAlive = url.NumberOption("keepalive", 60);
    if (keepAlive > 65535) {
        url.Refuse("option " + url.OptionInError("keepalive") + " is more than 65535 seconds");
    }
    settings.keepAliveSeconds = static_cast<int>(keepAlive);

    if (settings.tls) {
        settings.caFile = url.TextOption("cafile", "");
        settings.certFile = url.TextOption("certfile", "");
        settings.keyFile = url.TextOption("keyfile", "");
        if (!settings.keyFile.empty() && settings.certFile.empty()) {
            url.Refuse("option keyfile needs certfile");
        }
        for (const auto& file : {std::make_pair("cafile", settings.caFile),
                                 std::make_pair("certfile", settings.certFile),
                                 std::make_pair("keyfile", settings.keyFile)}) {
            if (!file.second.empty() && !std::ifstream(file.second).good()) {
                url.Refuse("option " + url.OptionInError(file.first) + " cannot be read");
            }
        }
    }

    settings.port = url.port != 0 ? url.port : (settings.tls ? 8883 : 1883);
    settings.host = url.host;

    if (!url.user.empty() || url.hasPassword) {
        settings.username = url.user;
        if (url.hasPassword) {
            settings.password = url.password;
        }
    } else {
        settings.username = environment.username;
        settings.password = environment.password;
    }

    CExitSpoolSettings exitSpoolSettings = MakeExitSpoolSettings(url, exitSpool, environment);
    settings.spoolFolder = std::move(exitSpoolSettings.folder);
    settings.spoolLimits = exitSpoolSettings.limits;
    return settings;
}

} // namespace qel::messaging
