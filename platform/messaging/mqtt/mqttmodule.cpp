// The entry point of the MQTT module (brokerclientmodule.h).
#include "messaging/core/brokermoduleentry.h"
#include "messaging/mqtt/mosquittoclient.h"

VXMETRICS_MODULE_ENTRY const qel::platform::CModuleHeader* qel_vxmetrics_mqtt_module_v1()
{
    using namespace qel::messaging;
    return BrokerClientModuleEntry<CMosquittoClient, CMqttSettings>();
}
