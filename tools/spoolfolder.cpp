/*
 * Takes the default spool folder from the library's settings, keeping no copy.
 */
#include "spoolfolder.h"

#include "messaging/url/messagingsettings.h"

namespace qel::tools {

std::string DefaultSpoolFolder() { return messaging::ReadMessagingSettings().defaultSpoolFolder; }

} // namespace qel::tools
