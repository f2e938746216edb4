/*
 * Fetches the MQTT client module through the loader and hands out its description once its
 * settings size matches the one compiled here.
 */
#include "messaging/mqtt/mqttclientmodule.h"

#include <stdexcept>
#include <string>

namespace qel::messaging {

const CMqttClientModule& MqttClientModule()
{
    // The header is the first member of the module's description.
    const auto& module = reinterpret_cast<const CMqttClientModule&>(platform::LoadModule("mqtt"));
    // makeClient takes the settings by reference, so a module built with another size could read
    // fields at the wrong offsets.
    if (module.settingsSize != sizeof(CMqttSettings)) {
        throw std::invalid_argument("the MQTT transport cannot use its module: it was built from other sources "
                                    "than this library (MQTT settings of " +
                                    std::to_string(module.settingsSize) + " bytes, not " +
                                    std::to_string(sizeof(CMqttSettings)) + ")");
    }
    return module;
}

} // namespace qel::messaging
