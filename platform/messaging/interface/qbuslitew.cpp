/*
 * Turns every form of SendAsync into one SentMessage for HandOver, which sends it under a
 * transport lease and counts the outcome.
 */
#include "messaging/interface/qbuslitew.h"

#include "messaging/transport/messagingstats.h"
#include "messaging/interface/transportregistry.h"

#include <utility>

CQBUSLitew::CQBUSLitew() = default;

CQBUSLitew::~CQBUSLitew() = default;

namespace {

// Hands one message to the process-wide transport and counts the outcome.
void HandOver(qel::messaging::SentMessage&& message)
{
    qel::messaging::CStatsCounters& stats = qel::messaging::StatsCounters();
    try {
        // Taken inside the try because making the transport can throw, for example on a malformed
        // QBUS_URL, and that too counts as failed.
        const qel::messaging::CTransportLease transport;
        transport->Send(std::move(message));
    } catch (...) {
        ++stats.failed;
        throw;
    }
    ++stats.handedOver;
}

} // namespace

void CQBUSLitew::SendAsync(const qel::CIPCMessagew& message) const
{
    qel::messaging::SentMessage copy{message.GetDestinationAddress(), message.GetReplyAddress(),
                                     message.GetMsgContentsw()};
    HandOver(std::move(copy));
}

// The texts leave the message before the send, so a send that throws does not put them back.
void CQBUSLitew::SendAsync(qel::CIPCMessagew&& message) const { HandOver(message.TakeForDelivery()); }

void CQBUSLitew::SendAsync(qel::messaging::SentMessage&& message) const { HandOver(std::move(message)); }
