// The AMQP client (rabbitclient.h) as a module of its own,
// libvxmetrics-amqp.so.1 in a shared build (moduleloader.h): what it gives
// the AMQP transport (amqptransport.h), which stays in the library with the
// delivery core and the settings.
#ifndef QEL_PLATFORM_MESSAGING_AMQPCLIENTMODULE_H
#define QEL_PLATFORM_MESSAGING_AMQPCLIENTMODULE_H

#include "messaging/core/brokerclient.h"
#include "messaging/amqp/amqpsettings.h"
#include "moduleloader.h"

#include <cstddef>
#include <memory>

namespace qel::messaging {

struct CAmqpClientModule {
    platform::CModuleHeader header; // first: the loader reads it
    std::size_t settingsSize;       // sizeof(CAmqpSettings) where the module was built
    // Makes a client (CRabbitClient); throws as its constructor does.
    std::unique_ptr<CBrokerClient> (*makeClient)(const CAmqpSettings& settings, CBrokerEvents& events);
};

// The module, loaded on first use; throws std::invalid_argument, naming the
// module and why, when it is not there or cannot be used.
const CAmqpClientModule& AmqpClientModule();

} // namespace qel::messaging

#endif
