// The entry point of the MQTT module (mqttclientmodule.h).
#include "messaging/mqtt/mosquittoclient.h"
#include "messaging/mqtt/mqttclientmodule.h"

#if !defined(VXMETRICS_MODULE_VERSION)
#error "VXMETRICS_MODULE_VERSION must name the project version"
#endif

namespace {

std::unique_ptr<qel::messaging::CBrokerClient> MakeClient(const qel::messaging::CMqttSettings& settings,
                                                          qel::messaging::CBrokerEvents& events)
{
    return std::make_unique<qel::messaging::CMosquittoClient>(settings, events);
}

} // namespace

VXMETRICS_MODULE_ENTRY const qel::platform::CModuleHeader* qel_vxmetrics_mqtt_module_v1()
{
    using namespace qel::messaging;
    static const CMqttClientModule module{
        {qel::platform::moduleAbi, VXMETRICS_MODULE_VERSION}, sizeof(CMqttSettings), &MakeClient};
    return &module.header;
}
