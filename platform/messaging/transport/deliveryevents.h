// Tells the process-wide delivery event handler, and keeps the last failure,
// for what transports notice after hand-over.
#ifndef QEL_PLATFORM_MESSAGING_DELIVERYEVENTS_H
#define QEL_PLATFORM_MESSAGING_DELIVERYEVENTS_H

#include <qel/messagingtypes.h>

#include <string>

namespace qel::messaging {

// Call with no lock held that a send takes: the handler may send.
void ReportDeliveryEvent(DeliveryEventKind kind, std::string text, std::uint64_t messages = 0);

const char* DeliveryEventName(DeliveryEventKind kind);

// Messages taken over were lost (refused for good, or neither delivered nor
// stored), for `why`, which becomes the last delivery error. Counted before
// the transport is done with them, so that a Flush that finds the transport
// idle finds the loss too; the event that tells it comes after, outside the
// transport's locks.
void CountLoss(std::uint64_t messages, const std::string& why);

// For Flush: whether a loss was counted since this thread last asked (since
// the process started, the first time). When one was, the last delivery
// error is set back to the last loss, should a later failure have replaced
// it.
bool TakeLossSinceLastFlush() noexcept;

// Keeps `text` as the last delivery error, telling no handler: what a call
// of the application's found (a Flush with no transport to flush).
void KeepDeliveryError(const std::string& text) noexcept;

// What SetDeliveryEventHandler() and GetLastDeliveryError() of qel/messaging.h
// do (they hand over to these).
void InstallDeliveryEventHandler(DeliveryEventHandler handler);
std::string LastDeliveryError();

} // namespace qel::messaging

#endif
