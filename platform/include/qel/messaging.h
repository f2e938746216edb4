// The messaging layer that carries metrics away from the process.
//
// Every metrics object hands its documents to one process-wide transport,
// chosen by UseTransport() or, before the first use, by the environment
// variable QBUS_URL. Transports:
//   "file:DIR"   one record per message appended to a durable spool (the default, under
//                $XDG_STATE_HOME or ~/.local/state/vxmetrics/spool)
//   "mqtt://[user[:password]@]host[:port][?options]", "mqtts://..."
//                an MQTT 5 broker; at-least-once, spooled at exit if unacknowledged
//   "amqp://[user[:password]@]host[:port][,host...][/vhost][?options]", "amqps://..."
//                an AMQP 0-9-1 broker (RabbitMQ cluster); at-least-once with
//                publisher confirms, spooled at exit if unconfirmed
//   "stdout:"    each document as a line on standard output
//   "memory:"    keeps the messages in the process, up to ?max=N (1000000);
//                TakeSentMessages() reads them (for an application's own tests)
// README.md lists every option.
#ifndef QEL_MESSAGING_H
#define QEL_MESSAGING_H

#include <qel/messagingtypes.h>
#include <qel/vxplatform_export.h>

#include <chrono>
#include <string>
#include <vector>

namespace qel::messaging {

// The counters since the process started. Never throws (all zeros if the
// counters could not be made: no memory).
VXPLATFORM_API MessagingStats GetStats();

// Selects the process-wide transport; later sends from every object use it.
// Throws std::invalid_argument for an unknown or malformed url, or one whose
// broker module is missing or left out of this build (README: Modules).
VXPLATFORM_API void UseTransport(const std::string& url);

// What the memory transport captured, oldest first; clears it, which makes
// room for as many sends again. Thread-safe. Never throws (empty if memory
// ran out).
VXPLATFORM_API std::vector<SentMessage> TakeSentMessages();

// True once everything handed over so far is delivered or durably stored.
// False if that did not happen within `timeout`, if a message handed over
// was lost since this thread's last Flush (refused for good by the broker,
// or neither delivered nor stored; each thread learns of every loss in the
// process once, whichever thread sent it), or if there is no transport to
// flush (a malformed QBUS_URL). GetLastDeliveryError() then says why, but
// for a timeout. Never throws.
VXPLATFORM_API bool Flush(std::chrono::milliseconds timeout);

// Installs the process-wide handler, replacing any before it; an empty one
// clears it. The handler is called on the thread that notices the event (a
// transport's worker, or the thread that shuts a transport down or ends the
// process), never while a lock that a send takes is held, so it may send
// metrics itself. With none set, QBUS_LOG=stderr writes each event as a line
// to standard error. Never throws (out of memory, no handler is set); what
// the handler throws is dropped.
VXPLATFORM_API void SetDeliveryEventHandler(DeliveryEventHandler handler);

// The text of the last event that was a failure (connection lost or refused,
// credentials or a message refused for good or for now, messages lost), or
// of why the last Flush was false but for a timeout; or empty. Never throws.
VXPLATFORM_API std::string GetLastDeliveryError();

} // namespace qel::messaging

#endif
