/*
 * Turns a parsed url and the environment into MQTT settings: the shared broker code builds them,
 * and the lambda passed to it adds the checks and options that are MQTT's own.
 */
#include "messaging/mqtt/mqttsettings.h"

#include "messaging/core/brokeroptions.h"

#include <cstdint>

namespace qel::messaging {

CMqttSettings MakeMqttSettings(const CTransportUrl& url, bool exitSpool, const CMessagingSettings& environment)
{
    const CBrokerUrlForm form{
        "mqtts", "[user[:password]@]host[:port][?options]", 1883, 8883, {"qos"}, {"keepalive"}};
    return MakeBrokerSettings<CMqttSettings>(url, form, exitSpool, environment, [&url](CMqttSettings& settings) {
        if (url.hosts.size() > 1) {
            url.Refuse("an MQTT url takes one host");
        }
        // A lone slash passes, so host/ is taken and host/metrics is refused.
        if (!url.path.empty() && url.path != "/") {
            url.Refuse("an MQTT url takes no path; the topic is the message destination");
        }
        const std::uint64_t qos = url.NumberOption("qos", 1);
        if (qos > 2) {
            url.Refuse("option " + url.OptionInError("qos") + " is not 0, 1 or 2");
        }
        // At most 2 here, so the narrowing cast loses nothing.
        settings.qos = static_cast<int>(qos);
        settings.keepAliveSeconds = SecondsOption(url, "keepalive", settings.keepAliveSeconds);
    });
}

} // namespace qel::messaging
