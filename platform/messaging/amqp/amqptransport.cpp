#include "messaging/amqp/amqptransport.h"

#include "messaging/amqp/amqpclientmodule.h"
#include "messaging/amqp/amqpsettings.h"
#include "messaging/core/childspooltransport.h"
#include "messaging/core/deliverycore.h"
#include "messaging/url/messagingsettings.h"
#include "messaging/amqp/rabbitclient.h"

#include <stdexcept>
#include <string>
#include <utility>

namespace qel::messaging {

std::shared_ptr<CTransport> MakeAmqpTransport(const CTransportUrl& url, bool exitSpool)
{
    const CAmqpClientModule& clients = AmqpClientModule();
    CAmqpSettings settings = MakeAmqpSettings(url, exitSpool, ReadMessagingSettings());
    if (settings.tls && !TlsClientsCanRunHere()) {
        if (settings.spoolFolder.empty()) {
            throw std::runtime_error("the AMQP client for " + settings.masked +
                                     " cannot use TLS in this process, a fork of one where a TLS client was "
                                     "running, and there is no spool (spool=) to keep its metrics in");
        }
        return std::make_shared<CChildSpoolTransport>("AMQP", settings.masked,
                                                      CFileSpool(settings.spoolFolder, settings.spoolLimits));
    }
    CDeliverySettings delivery;
    delivery.protocol = "AMQP";
    delivery.masked = settings.masked;
    delivery.maxBuffered = settings.maxBuffered;
    delivery.exitFlush = settings.exitFlush;
    delivery.spoolFolder = settings.spoolFolder;
    delivery.spoolLimits = settings.spoolLimits;
    delivery.tls = settings.tls;
    delivery.startWindow = amqpWindow;
    delivery.maxWindow = amqpWindow;
    // A confirmation is the broker's, a round trip away: the slot it frees
    // is filled at once, from the I/O thread.
    delivery.refillOnConfirmation = true;
    return CDeliveryCore::Make(std::move(delivery), [&settings, &clients](CBrokerEvents& events) {
        return clients.makeClient(settings, events);
    });
}

} // namespace qel::messaging
