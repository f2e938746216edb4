#include "messaging/mqtt/mqttsettings.h"

#include "messaging/core/brokertransport.h"
#include "messaging/mqtt/mosquittoclient.h"
#include "messaging/url/messagingsettings.h"

namespace qel::messaging {

std::shared_ptr<CTransport> MakeMqttTransport(const CTransportUrl& url, bool exitSpool)
{
    const auto& clients = LoadBrokerClientModule<CMqttSettings>("mqtt", "MQTT");
    const CMqttSettings settings = MakeMqttSettings(url, exitSpool, ReadMessagingSettings());
    // At QoS 0 a message is reported as soon as it is written.
    return MakeBrokerTransport("MQTT", settings, CBrokerWindow{mqttStartWindow, mqttMaxWindow, settings.qos != 0},
                               clients);
}

} // namespace qel::messaging
