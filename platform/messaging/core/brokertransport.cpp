/*
 * Picks what carries a broker url's messages: normally the delivery core with a client from the
 * caller's factory, but the file spool when TLS is asked for in a process where it cannot run. The
 * choice is made once, when the transport is made, and the factory is not called on the spool
 * path.
 */
#include "messaging/core/brokertransport.h"

#include "messaging/core/childspooltransport.h"
#include "messaging/spool/filespool.h"

#include <stdexcept>
#include <utility>

namespace qel::messaging {

namespace {

// What the delivery core takes of the settings, copied in one place.
CDeliverySettings DeliverySettings(const std::string& protocol, const CBrokerSettings& settings,
                                   const CBrokerWindow& window)
{
    // A field added to CDeliverySettings must be set here too, or the core sees its default.
    CDeliverySettings delivery;
    delivery.protocol = protocol;
    delivery.masked = settings.masked;
    delivery.maxBuffered = settings.maxBuffered;
    delivery.exitFlush = settings.exitFlush;
    delivery.spoolFolder = settings.spoolFolder;
    delivery.spoolLimits = settings.spoolLimits;
    delivery.tls = settings.tls;
    delivery.startWindow = window.start;
    delivery.maxWindow = window.max;
    delivery.refillOnConfirmation = window.refillOnConfirmation;
    return delivery;
}

} // namespace

std::shared_ptr<CTransport> MakeBrokerTransport(const std::string& protocol, const CBrokerSettings& settings,
                                                const CBrokerWindow& window,
                                                const CDeliveryCore::CMakeClient& makeClient)
{
    // A url without TLS goes to the delivery core even in such a child, since the TLS library's
    // locks do not concern it.
    if (settings.tls && !TlsClientsCanRunHere()) {
        if (settings.spoolFolder.empty()) {
            throw std::runtime_error("the " + protocol + " client for " + settings.masked +
                                     " cannot use TLS in this process, a fork of one where a TLS client was "
                                     "running, and there is no spool (spool=) to keep its metrics in");
        }
        // The folder and limits are those already read from the url's settings.
        return std::make_shared<CChildSpoolTransport>(protocol, settings.masked,
                                                      CFileSpool(settings.spoolFolder, settings.spoolLimits));
    }
    return CDeliveryCore::Make(DeliverySettings(protocol, settings, window), makeClient);
}

} // namespace qel::messaging
