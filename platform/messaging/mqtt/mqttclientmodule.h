// The MQTT client (mosquittoclient.h) as a module of its own,
// libvxmetrics-mqtt.so.1 in a shared build (moduleloader.h): what it gives
// the MQTT transport (mqtttransport.h), which stays in the library with the
// delivery core and the settings.
#ifndef QEL_PLATFORM_MESSAGING_MQTTCLIENTMODULE_H
#define QEL_PLATFORM_MESSAGING_MQTTCLIENTMODULE_H

#include "messaging/core/brokerclient.h"
#include "messaging/mqtt/mqttsettings.h"
#include "moduleloader.h"

#include <cstddef>
#include <memory>

namespace qel::messaging {

struct CMqttClientModule {
    platform::CModuleHeader header; // first: the loader reads it
    std::size_t settingsSize;       // sizeof(CMqttSettings) where the module was built
    // Makes a client (CMosquittoClient); throws as its constructor does.
    std::unique_ptr<CBrokerClient> (*makeClient)(const CMqttSettings& settings, CBrokerEvents& events);
};

// The module, loaded on first use; throws std::invalid_argument, naming the
// module and why, when it is not there or cannot be used.
const CMqttClientModule& MqttClientModule();

} // namespace qel::messaging

#endif
