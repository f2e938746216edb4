#include "messaging/amqp/amqpsettings.h"

#include "messaging/core/brokeroptions.h"
#include "messaging/url/percentencoding.h"

#include <optional>
#include <string>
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

// The exchange= and declare= options: where a message goes.
void ReadRouting(const CTransportUrl& url, CAmqpSettings& settings)
{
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
}

} // namespace

CAmqpSettings MakeAmqpSettings(const CTransportUrl& url, bool exitSpool, const CMessagingSettings& environment)
{
    const CBrokerUrlForm form{"amqps",
                              "[user[:password]@]host[:port][,host[:port]...][/vhost][?options]",
                              5672,
                              5671,
                              {},
                              {"heartbeat", "exchange", "declare"}};
    CAmqpSettings settings =
        MakeBrokerSettings<CAmqpSettings>(url, form, exitSpool, environment, [&url, &form](CAmqpSettings& own) {
            const int defaultPort = own.tls ? form.tlsPort : form.port;
            for (const CUrlHost& host : url.hosts) {
                own.hosts.push_back(CAmqpHost{host.host, host.port != 0 ? host.port : defaultPort});
            }
            own.vhost = VirtualHost(url);
            own.heartbeatSeconds = SecondsOption(url, "heartbeat", own.heartbeatSeconds);
            ReadRouting(url, own);
        });
    // The login names both: the one left out is empty, and guest / guest
    // when neither the url nor the environment names one.
    const bool named = settings.username || settings.password;
    settings.username = named ? settings.username.c_str() : "guest";
    settings.password = named ? settings.password.c_str() : "guest";
    return settings;
}

} // namespace qel::messaging
