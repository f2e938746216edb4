// The messaging layer that carries metrics away from the process.
//
// Every metrics object hands its documents to one process-wide transport,
// chosen by UseTransport() or, before the first use, by the environment
// variable QBUS_URL. Transports:
//   "memory:"  keeps every message in the process; TakeSentMessages() reads
//              them (for an application's own tests).
#ifndef QEL_MESSAGING_H
#define QEL_MESSAGING_H

#include <qel/vxplatform_export.h>

#include <chrono>
#include <string>
#include <vector>

namespace qel::messaging {

// One message as it was handed over.
struct SentMessage {
    std::u16string destination;
    std::u16string replyAddress;
    std::u16string contents;
};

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
