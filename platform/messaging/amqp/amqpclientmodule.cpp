/*
 * Turns the loader's generic module header into the AMQP client's description, and hands it out
 * only once its settings size matches this library's.
 */
#include "messaging/amqp/amqpclientmodule.h"

#include <stdexcept>
#include <string>

namespace qel::messaging {

const CAmqpClientModule& AmqpClientModule()
{
    // The header is the first member of the module's description.
    const auto& module = reinterpret_cast<const CAmqpClientModule&>(platform::LoadModule("amqp"));
    // makeClient gets the settings by reference, so a module built with another layout would read
    // its fields at wrong offsets.
    if (module.settingsSize != sizeof(CAmqpSettings)) {
        throw std::invalid_argument("the AMQP transport cannot use its module: it was built from other sources "
                                    "than this library (AMQP settings of " +
                                    std::to_string(module.settingsSize) + " bytes, not " +
                                    std::to_string(sizeof(CAmqpSettings)) + ")");
    }
    return module;
}

} // namespace qel::messaging
