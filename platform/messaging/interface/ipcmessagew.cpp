/*
 * Holds a message's body and addresses, which the constructor and setters copy or move in, until
 * delivery moves them out as one SentMessage.
 */
#include "messaging/interface/ipcmessagew.h"

#include <utility>

namespace qel {

CMessagew::CMessagew(std::u16string contents) : contents(std::move(contents)) {}

CMessagew::~CMessagew() = default;

void CMessagew::SetMsgContentsw(const std::u16string& value) { contents = value; }

void CMessagew::SetMsgContentsw(std::u16string&& value) { contents = std::move(value); }

CIPCMessagew::CIPCMessagew(std::u16string contents, std::u16string destinationAddress, std::u16string replyAddress,
                           std::u16string sourceAddress)
    : CMessagew(std::move(contents)),
      destinationAddress(std::move(destinationAddress)),
      replyAddress(std::move(replyAddress)),
      sourceAddress(std::move(sourceAddress))
{
}

CIPCMessagew::~CIPCMessagew() = default;

void CIPCMessagew::SetDestinationAddress(const std::u16string& address) { destinationAddress = address; }

void CIPCMessagew::SetReplyAddress(const std::u16string& address) { replyAddress = address; }

// Leaves sourceAddress in place, since only the destination, reply address and body go into the
// result. Read any address still needed before this call.
messaging::SentMessage CIPCMessagew::TakeForDelivery()
{
    // The body is private to CMessagew, so it leaves through the protected TakeMsgContentsw.
    return messaging::SentMessage{std::move(destinationAddress), std::move(replyAddress), TakeMsgContentsw()};
}

} // namespace qel
