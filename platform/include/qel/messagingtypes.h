// The values the messaging layer hands out: its counters, a message as it
// was handed over, and the delivery events. qel/messaging.h declares the
// functions that give them; the messaging code's lower parts need only these.
#ifndef QEL_MESSAGINGTYPES_H
#define QEL_MESSAGINGTYPES_H

#include <cstdint>
#include <functional>
#include <string>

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
    // Tells this message from every other, repeats included: a repeat
    // carries the id of its first copy. Given by the transport at the send
    // when empty, and kept by the spool and the relay (ASCII).
    std::string messageId = std::string();
};

// What happened to delivery after hand-over. Failures a send returns reach
// its caller already; these are the ones that happen later, away from it.
enum class DeliveryEventKind {
    connectionLost,     // a connection to the broker went
    connectionRefused,  // a connection could not be made (refused, unreachable, certificate)
    reconnected,        // a connection was made again after a loss
    credentialsRefused, // the broker refused the credentials; sends fail until it takes them
    messageRefused,     // the broker refused a message for good; it counts as failed
    messageDeferred,    // the broker refused a message for now (AMQP basic.nack); it is sent again
                        // after a growing pause, and refused for good at its 6th refusal
    spooledAtExit,      // messages not yet delivered were stored in the file spool
    failed,             // messages neither delivered nor stored: lost, and counted as failed
};

struct DeliveryEvent {
    DeliveryEventKind kind;
    std::uint64_t messages = 0; // how many messages it concerns (0 for a connection)
    std::string text;           // what happened, in words; urls show no password
};

using DeliveryEventHandler = std::function<void(const DeliveryEvent&)>;

} // namespace qel::messaging

#endif
