// A message as the messaging client takes it: a wide-text body addressed to a
// destination, with an optional reply address.
#ifndef QEL_PLATFORM_MESSAGING_IPCMESSAGEW_H
#define QEL_PLATFORM_MESSAGING_IPCMESSAGEW_H

#include <qel/messagingtypes.h>

#include <string>
#include <utility>

namespace qel {

class CMessagew {
public:
    explicit CMessagew(std::u16string contents);
    virtual ~CMessagew();

    virtual void SetMsgContentsw(const std::u16string& contents);
    // Takes the body over without a copy.
    virtual void SetMsgContentsw(std::u16string&& contents);
    const std::u16string& GetMsgContentsw() const { return contents; }

protected:
    std::u16string TakeMsgContentsw() { return std::move(contents); }

private:
    std::u16string contents;
};

// A message for delivery between processes.
class CIPCMessagew : public CMessagew {
public:
    // The body, where it goes, where a reply goes (empty: none expected), and
    // the sender's own address (empty: anonymous).
    CIPCMessagew(std::u16string contents, std::u16string destinationAddress, std::u16string replyAddress,
                 std::u16string sourceAddress);
    ~CIPCMessagew() override;

    virtual void SetDestinationAddress(const std::u16string& address);
    virtual void SetReplyAddress(const std::u16string& address);

    const std::u16string& GetDestinationAddress() const { return destinationAddress; }
    const std::u16string& GetReplyAddress() const { return replyAddress; }
    const std::u16string& GetSourceAddress() const { return sourceAddress; }

    // Moves the body and addresses out for delivery; the message is left empty.
    messaging::SentMessage TakeForDelivery();

private:
    std::u16string destinationAddress;
    std::u16string replyAddress;
    std::u16string sourceAddress;
};

} // namespace qel

#endif
