// The messaging layer that carries metrics away from the process.
//
// Every metrics object hands its documents to one process-wide transport,
// chosen by UseTransport() or, before the first use, by the environment
// variable QBUS_URL. Transports:
//   "file:DIR"   one file per message in a durable spool (the default, under
//                $XDG_STATE_HOME or ~/.local/state/vxmetrics/spool)
//   "mqtt://[user[:password]@]host[:port][?options]", "mqtts://..."
//                an MQTT 5 broker; at-least-once, spooled at exit if unacknowledged
//   "stdout:"    each document as a line on standard output
//   "memory:"    keeps every message in the process; TakeSentMessages() reads
//                them (for an application's own tests)
// README.md lists every option.
#ifndef QEL_MESSAGING_H
#define QEL_MESSAGING_H

#include <qel/vxplatform_export.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace qel::messaging {

// Health of the metrics channel since the process started.
struct MessagingStats {
    std::uint64_t handedOver = 0; // taken over by a transport
    std::uint64_t delivered = 0;  // written out, or acknowledged by the broker
    std::uint64_t spooled = 0;    // stored in a file spool for later delivery
    std::uint64_t failed = 0;     // refused at hand-over, or lost after it
    std::uint64_t pending = 0;    // taken over, not yet delivered or spooled
    std::uint64_t reconnects = 0; // connections re-made after a loss
};

// One message as it was handed over.
struct SentMessage {
    std::u16string destination;
    std::u16string replyAddress;
    std::u16string contents;
};

VXPLATFORM_API MessagingStats GetStats();

// Selects the process-wide transport; later sends from every object use it.
// Throws std::invalid_argument for an unknown or malformed url.
VXPLATFORM_API void UseTransport(const std::string& url);

// What the memory transport captured, oldest first; clears it. Thread-safe.
VXPLATFORM_API std::vector<SentMessage> TakeSentMessages();

// True once everything handed over so far is delivered or durably stored;
// false if that did not happen within `timeout`.
VXPLATFORM_API bool Flush(std::chrono::milliseconds timeout);

} // namespace qel::messaging

#endif
