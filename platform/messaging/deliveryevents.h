// Tells the process-wide delivery event handler, and keeps the last failure,
// for what transports notice after hand-over.
#ifndef QEL_PLATFORM_MESSAGING_DELIVERYEVENTS_H
#define QEL_PLATFORM_MESSAGING_DELIVERYEVENTS_H

#include <qel/messaging.h>

#include <string>

namespace qel::messaging {

// Call with no lock held that a send takes: the handler may send.
void ReportDeliveryEvent(DeliveryEventKind kind, std::string text, std::uint64_t messages = 0);

const char* DeliveryEventName(DeliveryEventKind kind);

} // namespace qel::messaging

#endif
