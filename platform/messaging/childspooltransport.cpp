/*
 * Hands each message to a file transport over the spool, after a one-time report of the fallback.
 */
#include "messaging/childspooltransport.h"

#include "messaging/deliveryevents.h"

#include <utility>

namespace qel::messaging {

// `folder` is declared ahead of `files`, so the path is read before the spool is moved from.
CChildSpoolTransport::CChildSpoolTransport(std::string protocol, std::string masked, CFileSpool spool)
    : protocol(std::move(protocol)), masked(std::move(masked)), folder(spool.Folder()), files(std::move(spool))
{
}

void CChildSpoolTransport::DoSend(SentMessage message)
{
    // When several threads send first at once, the exchange returns false to just one.
    if (!told.exchange(true)) {
        ReportDeliveryEvent(DeliveryEventKind::connectionRefused,
                            "this process is a fork of one whose " + protocol +
                                " client was running, and the client cannot run in it: metrics for " + masked +
                                " are stored in the spool " + folder + " for vxmetrics-relay");
    }
    files.Send(std::move(message));
}

} // namespace qel::messaging
