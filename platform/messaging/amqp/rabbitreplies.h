// What the AMQP client's parts share of the protocol: its channels, the
// broker's reply codes it acts on, and rabbitmq-c's bytes and replies as text.
#ifndef QEL_PLATFORM_MESSAGING_RABBITREPLIES_H
#define QEL_PLATFORM_MESSAGING_RABBITREPLIES_H

#include <amqp.h>

#include <string>
#include <string_view>

namespace qel::messaging {

// The channel messages are published on, in confirm mode, and the one
// declarations go on: a failed declaration closes its channel, and the
// publishing channel's delivery tags must go on.
constexpr amqp_channel_t publishChannel = 1;
constexpr amqp_channel_t declareChannel = 2;

// AMQP reply codes.
constexpr int replyAccessRefused = 403;
constexpr int replyNotFound = 404;
constexpr int replyPreconditionFailed = 406;

inline std::string Text(amqp_bytes_t bytes) { return std::string(static_cast<const char*>(bytes.bytes), bytes.len); }

inline amqp_bytes_t Bytes(std::string_view text)
{
    amqp_bytes_t bytes;
    bytes.len = text.size();
    bytes.bytes = const_cast<char*>(text.data());
    return bytes;
}

// What the broker said when it closed a channel or the connection:
// "ACCESS_REFUSED - Login was refused ..., reply code 403".
std::string BrokerSaid(int code, amqp_bytes_t text);

// A request's reply as text; `code` the broker's reply code, 0 when it was
// not the broker that answered.
std::string ReplyText(const amqp_rpc_reply_t& reply, int& code);

} // namespace qel::messaging

#endif
