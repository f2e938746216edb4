/*
 * Compares the size a settings type had where a module was built with its size in this library,
 * and turns a mismatch into an exception that gives both, before the module's client maker is
 * used.
 */
#include "messaging/core/brokerclientmodule.h"

#include <stdexcept>
#include <string>

namespace qel::messaging {

void RequireModuleSettingsSize(const char* protocol, std::size_t moduleSize, std::size_t ownSize)
{
    if (moduleSize != ownSize) {
        throw std::invalid_argument(std::string("the ") + protocol +
                                    " transport cannot use its module: it was built from other sources than this "
                                    "library (" +
                                    protocol + " settings of " + std::to_string(moduleSize) + " bytes, not " +
                                    std::to_string(ownSize) + ")");
    }
}

} // namespace qel::messaging
