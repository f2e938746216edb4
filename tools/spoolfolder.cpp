#include "spoolfolder.h"

#include "messaging/messagingsettings.h"

namespace qel::tools {

std::string DefaultSpoolFolder() { return messaging::ReadMessagingSettings().defaultSpoolFolder; }

} // namespace qel::tools
