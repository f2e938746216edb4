#include "messaging/mqtt/mqtttransport.h"

#include "messaging/core/childspooltransport.h"
#include "messaging/core/deliverycore.h"
#include "messaging/url/messagingsettings.h"
#include "messaging/mqtt/mqttclientmodule.h"
#include "messaging/mqtt/mqttsettings.h"
#include "messaging/mqtt/mosquittoclient.h"

#include <stdexcept>
#include <string>
#include <utility>

namespace qel::messaging {

std::shared_ptr<CTransport> MakeMqttTransport(const CTransportUrl& url, bool exitSpool)
{
    const CMqttClientModule& clients = MqttClientModule();
    CMqttSettings settings = MakeMqttSettings(url, exitSpool, ReadMessagingSettings());
    if (settings.tls && !TlsClientsCanRunHere()) {
        if (settings.spoolFolder.empty()) {
            throw std::runtime_error("the MQTT client for " + settings.masked +
                                     " cannot use TLS in this process, a fork of one where a TLS client was "
                                     "running, and there is no spool (spool=) to keep its metrics in");
        }
        return std::make_shared<CChildSpoolTransport>("MQTT", settings.masked,
                                                      CFileSpool(settings.spoolFolder, settings.spoolLimits));
    }
    CDeliverySettings delivery;
    delivery.protocol = "MQTT";
    delivery.masked = settings.masked;
    delivery.maxBuffered = settings.maxBuffered;
    delivery.exitFlush = settings.exitFlush;
    delivery.spoolFolder = settings.spoolFolder;
    delivery.spoolLimits = settings.spoolLimits;
    delivery.tls = settings.tls;
    delivery.startWindow = mqttStartWindow;
    delivery.maxWindow = mqttMaxWindow;
    // At QoS 0 a message is reported as soon as it is written.
    delivery.refillOnConfirmation = settings.qos != 0;
    return CDeliveryCore::Make(std::move(delivery), [&settings, &clients](CBrokerEvents& events) {
        return clients.makeClient(settings, events);
    });
}

} // namespace qel::messaging
