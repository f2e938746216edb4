// What a broker client's module (brokerclientmodule.h) hands the library
// from its entry point; for the module's own sources only.
#ifndef QEL_PLATFORM_MESSAGING_BROKERMODULEENTRY_H
#define QEL_PLATFORM_MESSAGING_BROKERMODULEENTRY_H

#include "messaging/core/brokerclientmodule.h"

#include <memory>

#if !defined(VXMETRICS_MODULE_VERSION)
#error "VXMETRICS_MODULE_VERSION must name the project version"
#endif

namespace qel::messaging {

// The module's description, for a client TClient made from TSettings.
template <class TClient, class TSettings>
const platform::CModuleHeader* BrokerClientModuleEntry()
{
    static const CBrokerClientModule<TSettings> module{
        {platform::moduleAbi, VXMETRICS_MODULE_VERSION},
        sizeof(TSettings),
        [](const TSettings& settings, CBrokerEvents& events) -> std::unique_ptr<CBrokerClient> {
            return std::make_unique<TClient>(settings, events);
        }};
    return &module.header;
}

} // namespace qel::messaging

#endif
