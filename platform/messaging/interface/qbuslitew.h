// The messaging client. A client is a cheap handle: every one hands over to
// the same process-wide transport, so making one per metric costs nothing.
#ifndef QEL_PLATFORM_MESSAGING_QBUSLITEW_H
#define QEL_PLATFORM_MESSAGING_QBUSLITEW_H

#include "messaging/interface/ipcmessagew.h"

#include <qel/messagingtypes.h>

class CQBUSLitew {
public:
    CQBUSLitew();
    ~CQBUSLitew();
    CQBUSLitew(const CQBUSLitew&) = delete;
    CQBUSLitew& operator=(const CQBUSLitew&) = delete;

    // Copies what the message holds and hands it to the transport without
    // waiting for delivery; the message may be destroyed as soon as this
    // returns. Throws when the transport cannot take it over.
    void SendAsync(const qel::CIPCMessagew& message) const;
    // The same for a message about to be destroyed: its texts are moved, not
    // copied.
    void SendAsync(qel::CIPCMessagew&& message) const;
    // The same for a message already in the form the transports take.
    void SendAsync(qel::messaging::SentMessage&& message) const;
};

#endif
