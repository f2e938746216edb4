// A broker url's transport, whatever its protocol: the delivery core
// (deliverycore.h) with the protocol's client (brokerclientmodule.h), from the
// url's settings (brokersettings.h); or, for a TLS url in a fork child where
// no TLS client can run, the child's spool (childspooltransport.h).
#ifndef QEL_PLATFORM_MESSAGING_BROKERTRANSPORT_H
#define QEL_PLATFORM_MESSAGING_BROKERTRANSPORT_H

#include "messaging/core/brokerclientmodule.h"
#include "messaging/core/brokersettings.h"
#include "messaging/core/deliverycore.h"
#include "messaging/transport/transport.h"

#include <cstddef>
#include <memory>
#include <string>

namespace qel::messaging {

// How many messages a protocol's client holds at once, and where the slot a
// confirmation frees is filled (CDeliverySettings).
struct CBrokerWindow {
    std::size_t start;
    std::size_t max;
    bool refillOnConfirmation;
};

// `protocol` names the transport in texts ("MQTT"). Throws
// std::runtime_error for a TLS url in a fork child where no TLS client can
// run and there is no spool; else what `makeClient` throws.
std::shared_ptr<CTransport> MakeBrokerTransport(const std::string& protocol, const CBrokerSettings& settings,
                                                const CBrokerWindow& window,
                                                const CDeliveryCore::CMakeClient& makeClient);

template <class TSettings>
std::shared_ptr<CTransport> MakeBrokerTransport(const std::string& protocol, const TSettings& settings,
                                                const CBrokerWindow& window,
                                                const CBrokerClientModule<TSettings>& clients)
{
    return MakeBrokerTransport(protocol, settings, window, [&settings, &clients](CBrokerEvents& events) {
        return clients.makeClient(settings, events);
    });
}

} // namespace qel::messaging

#endif
