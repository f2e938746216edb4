// The entry point of the AMQP module (brokerclientmodule.h).
#include "messaging/amqp/rabbitclient.h"
#include "messaging/core/brokermoduleentry.h"

VXMETRICS_MODULE_ENTRY const qel::platform::CModuleHeader* qel_vxmetrics_amqp_module_v1()
{
    using namespace qel::messaging;
    return BrokerClientModuleEntry<CRabbitClient, CAmqpSettings>();
}
