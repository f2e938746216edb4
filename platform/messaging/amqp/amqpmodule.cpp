// The entry point of the AMQP module (amqpclientmodule.h).
#include "messaging/amqp/rabbitclient.h"
#include "messaging/amqp/amqpclientmodule.h"

#if !defined(VXMETRICS_MODULE_VERSION)
#error "VXMETRICS_MODULE_VERSION must name the project version"
#endif

namespace {

std::unique_ptr<qel::messaging::CBrokerClient> MakeClient(const qel::messaging::CAmqpSettings& settings,
                                                          qel::messaging::CBrokerEvents& events)
{
    return std::make_unique<qel::messaging::CRabbitClient>(settings, events);
}

} // namespace

VXMETRICS_MODULE_ENTRY const qel::platform::CModuleHeader* qel_vxmetrics_amqp_module_v1()
{
    using namespace qel::messaging;
    static const CAmqpClientModule module{
        {qel::platform::moduleAbi, VXMETRICS_MODULE_VERSION}, sizeof(CAmqpSettings), &MakeClient};
    return &module.header;
}
