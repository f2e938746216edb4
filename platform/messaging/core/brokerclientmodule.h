// A broker client (brokerclient.h) as a module of its own,
// libvxmetrics-NAME.so.1 in a shared build (moduleloader.h): what it gives
// its protocol's transport, which stays in the library with the delivery
// core and the settings. The module's side is brokermoduleentry.h.
#ifndef QEL_PLATFORM_MESSAGING_BROKERCLIENTMODULE_H
#define QEL_PLATFORM_MESSAGING_BROKERCLIENTMODULE_H

#include "messaging/core/brokerclient.h"
#include "moduleloader.h"

#include <cstddef>
#include <memory>

namespace qel::messaging {

// What the entry point of the module of a client made from TSettings
// (CMqttSettings, CAmqpSettings) returns.
template <class TSettings>
struct CBrokerClientModule {
    platform::CModuleHeader header; // first: the loader reads it
    std::size_t settingsSize;       // sizeof(TSettings) where the module was built
    // Makes a client (CMosquittoClient, CRabbitClient); throws as its
    // constructor does.
    std::unique_ptr<CBrokerClient> (*makeClient)(const TSettings& settings, CBrokerEvents& events);
};

// Throws std::invalid_argument when a module's settings are not of this
// library's size: the module was built from other sources. `protocol` names
// the transport in the text ("MQTT").
void RequireModuleSettingsSize(const char* protocol, std::size_t moduleSize, std::size_t ownSize);

// The module called `name` ("mqtt"), loaded on first use; throws
// std::invalid_argument, naming the module and why, when it is not there or
// cannot be used.
template <class TSettings>
const CBrokerClientModule<TSettings>& LoadBrokerClientModule(const char* name, const char* protocol)
{
    // The header is the first member of the module's description.
    const auto& module = reinterpret_cast<const CBrokerClientModule<TSettings>&>(platform::LoadModule(name));
    RequireModuleSettingsSize(protocol, module.settingsSize, sizeof(TSettings));
    return module;
}

} // namespace qel::messaging

#endif
