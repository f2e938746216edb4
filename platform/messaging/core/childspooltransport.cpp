/*
 * Stores each message through a file transport in place of a broker connection, reporting the
 * change of route once per transport.
 */
#include "messaging/core/childspooltransport.h"

#include "messaging/transport/deliveryevents.h"

#include <utility>

namespace qel::messaging {

// The folder's name is copied before the spool is moved from; this relies on `folder` being
// declared ahead of `files`.
CChildSpoolTransport::CChildSpoolTransport(std::string protocol, std::string masked, CFileSpool spool)
    : protocol(std::move(protocol)), masked(std::move(masked)), folder(spool.Folder()), files(std::move(spool))
{
}

void CChildSpoolTransport::DoSend(SentMessage message)
{
    // The atomic exchange lets one of several concurrent first sends report.
    if (!told.exchange(true)) {
        ReportDeliveryEvent(DeliveryEventKind::connectionRefused,
                            "the " + protocol +
                                " client cannot use TLS in this process, a fork of one where a TLS client was "
                                "running (a lock of the TLS library may be held for good): metrics for " +
                                masked + " are stored in the spool " + folder + " for vxmetrics-relay");
    }
    files.Send(std::move(message));
}

} // namespace qel::messaging
