#include "messaging/amqp/amqpsettings.h"

#include "messaging/amqp/rabbitclient.h"
#include "messaging/core/brokertransport.h"
#include "messaging/url/messagingsettings.h"

namespace qel::messaging {

std::shared_ptr<CTransport> MakeAmqpTransport(const CTransportUrl& url, bool exitSpool)
{
    const auto& clients = LoadBrokerClientModule<CAmqpSettings>("amqp", "AMQP");
    const CAmqpSettings settings = MakeAmqpSettings(url, exitSpool, ReadMessagingSettings());
    // A confirmation is the broker's, a round trip away: the slot it frees
    // is filled at once, from the I/O thread.
    return MakeBrokerTransport("AMQP", settings, CBrokerWindow{amqpWindow, amqpWindow, true}, clients);
}

} // namespace qel::messaging
