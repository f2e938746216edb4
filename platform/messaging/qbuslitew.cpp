/*
 * Passes a message's addresses and contents to the current transport, counting the call as failed
 * or handed over.
 */
#include "messaging/qbuslitew.h"

#include "messaging/messagingstats.h"
#include "messaging/transportregistry.h"

CQBUSLitew::CQBUSLitew() = default;

CQBUSLitew::~CQBUSLitew() = default;

void CQBUSLitew::SendAsync(const qel::CIPCMessagew& message) const
{
    qel::messaging::CStatsCounters& stats = qel::messaging::StatsCounters();
    try {
        // Inside the try, so failing to get a transport counts too; the shared pointer keeps it
        // alive through Send.
        const std::shared_ptr<qel::messaging::CTransport> transport = qel::messaging::CurrentTransport();
        transport->Send(qel::messaging::SentMessage{message.GetDestinationAddress(), message.GetReplyAddress(),
                                                    message.GetMsgContentsw()});
    } catch (...) {
        ++stats.failed;
        // The caller gets the same exception, and handedOver stays unchanged.
        throw;
    }
    ++stats.handedOver;
}
