// The application-facing functions of the messaging layer.
#include <qel/messaging.h>

#include "messaging/transport/deliveryevents.h"
#include "messaging/inprocess/memorytransport.h"
#include "messaging/transport/messagingstats.h"
#include "messaging/interface/transportregistry.h"

#include <exception>
#include <utility>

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

std::vector<SentMessage> TakeSentMessages()
{
    try {
        return CMemoryTransport::TakeAll();
    } catch (...) {
        return {};
    }
}

bool Flush(std::chrono::milliseconds timeout)
{
    bool done = false;
    try {
        done = CurrentTransport()->Flush(timeout);
    } catch (const std::exception& failure) {
        // No transport could be made (a malformed QBUS_URL): every send
        // failed with the same reason.
        KeepDeliveryError(failure.what());
        return false;
    } catch (...) {
        KeepDeliveryError("the messaging transport could not be flushed");
        return false;
    }
    // After the wait: a message the transport is done with and lost was
    // counted before it was done with.
    const bool lost = TakeLossSinceLastFlush();
    return done && !lost;
}

MessagingStats GetStats()
{
    try {
        return ReadStats();
    } catch (...) {
        return MessagingStats{};
    }
}

void SetDeliveryEventHandler(DeliveryEventHandler handler)
{
    InstallDeliveryEventHandler(std::move(handler));
}

std::string GetLastDeliveryError()
{
    return LastDeliveryError();
}

} // namespace qel::messaging
