#include "messaging/qbuslitew.h"

#include "messaging/transportregistry.h"

CQBUSLitew::CQBUSLitew() = default;

CQBUSLitew::~CQBUSLitew() = default;

void CQBUSLitew::SendAsync(const qel::CIPCMessagew& message) const
{
    const std::shared_ptr<qel::messaging::CTransport> transport = qel::messaging::CurrentTransport();
    transport->Send(qel::messaging::SentMessage{message.GetDestinationAddress(), message.GetReplyAddress(),
                                                message.GetMsgContentsw()});
}
