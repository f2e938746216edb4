#include "messaging/amqp/amqpsettings.h"

#include "messaging/core/brokeroptions.h"
#include "messaging/url/percentencoding.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <limits>
#include <optional>
#include <utility>

namespace qel::messaging {

namespace {

// What AMQP 0-9-1 holds in a short string: names and routing keys.
constexpr std::size_t maxShortString = 255;

std::string VirtualHost(const CTransportUrl& url)
{
    if (url.path.empty() || url.path == "/") {
        return "/";
    }
    const std::string segment = url.path.substr(1);
    if (segment.find('/') != std::string::npos) {
        url.Refuse("the vhost is one path segment; write a / inside it as %2F");
    }
    std::optional<std::string> vhost = PercentDecode(segment);
    if (!vhost) {
        url.Refuse("bad percent escape in the vhost");
    }
    if (vhost->size() > maxShortString) {
        url.Refuse("the vhost is longer than 255 bytes");
    }
    return vhost->empty() ? "/" : std::move(*vhost);
}

} // namespace

CAmqpSettings MakeAmqpSettings(const CTransportUrl& url, bool exitSpool, const CMessagingSettings& environment)
{
    CAmqpSettings settings;
    settings.masked = url.masked;
    settings.tls = url.scheme == "amqps";
    if (settings.tls) {
        url.RequireKnownOptions({"max_buffered", "exit_flush_ms", "spool", "spool_fsync", "spool_max_files",
                                 "spool_max_bytes", "heartbeat", "exchange", "declare", "cafile", "certfile",
                                 "keyfile"});
    } else {
        url.RequireKnownOptions({"max_buffered", "exit_flush_ms", "spool", "spool_fsync", "spool_max_files",
                                 "spool_max_bytes", "heartbeat", "exchange", "declare"});
    }
    if (url.hosts.empty()) {
        url.Refuse("expected " + url.scheme + "://[user[:password]@]host[:port][,host[:port]...][/vhost][?options]");
    }
    const int defaultPort = settings.tls ? 5671 : 5672;
    for (const CUrlHost& host : url.hosts) {
        settings.hosts.push_back(CAmqpHost{host.host, host.port != 0 ? host.port : defaultPort});
    }
    settings.vhost = VirtualHost(url);

    settings.maxBuffered = MaxBufferedOption(url, settings.maxBuffered);
    settings.exitFlush = ExitFlushOption(url);
    const std::uint64_t heartbeat = url.NumberOption("heartbeat", 10);
    if (heartbeat > 65535) {
        url.Refuse("option " + url.OptionInError("heartbeat") + " is more than 65535 seconds");
    }
    settings.heartbeatSeconds = static_cast<int>(heartbeat);

    settings.exchange = url.TextOption("exchange", "");
    if (settings.exchange.size() > maxShortString) {
        url.Refuse("option exchange is longer than 255 bytes");
    }
    const auto declare = url.options.find("declare");
    if (declare != url.options.end()) {
        if (declare->second != "quorum") {
            url.Refuse("option " + url.OptionInError("declare") + " is not quorum");
        }
        // A queue named after the destination is where the default exchange
        // routes; a named exchange's bindings are the broker's to make.
        if (!settings.exchange.empty()) {
            url.Refuse("option declare=quorum declares the queue the default exchange routes to, and cannot go "
                       "with exchange=");
        }
        settings.declareQuorum = true;
    }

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

    if (!url.user.empty() || url.hasPassword) {
        settings.username = url.user;
        settings.password = url.password;
    } else if (environment.username || environment.password) {
        settings.username = environment.username.value_or("");
        settings.password = environment.password.value_or("");
    }

    CExitSpoolSettings exitSpoolSettings = MakeExitSpoolSettings(url, exitSpool, environment);
    settings.spoolFolder = std::move(exitSpoolSettings.folder);
    settings.spoolLimits = exitSpoolSettings.limits;
    return settings;
}

} // namespace qel::messaging
