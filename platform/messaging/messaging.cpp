// The application-facing functions of the messaging layer.
#include <qel/messaging.h>

#include "messaging/memorytransport.h"
#include "messaging/messagingstats.h"
#include "messaging/transportregistry.h"

namespace qel::messaging {

namespace {
constexpr std::chrono::milliseconds replacedTransportFlush{2000};
}

void UseTransport(const std::string& url)
{
    std::shared_ptr<CTransport> replaced = ReplaceTransport(MakeTransport(url), url);
    if (replaced) {
        // Messages already handed to the old transport still go out.
        replaced->Shutdown(replacedTransportFlush);
    }
}

std::vector<SentMessage> TakeSentMessages() { return CMemoryTransport::TakeAll(); }

bool Flush(std::chrono::milliseconds timeout) { return CurrentTransport()->Flush(timeout); }

MessagingStats GetStats() { return ReadStats(); }

} // namespace qel::messaging
