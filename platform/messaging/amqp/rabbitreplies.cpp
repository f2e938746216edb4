/*
 * Turns the outcome of a rabbitmq-c request into text, empty on success, and passes the broker's
 * reply code beside it so that callers can tell one refusal from another.
 */
#include "messaging/amqp/rabbitreplies.h"

#include <amqp_framing.h>

namespace qel::messaging {

std::string BrokerSaid(int code, amqp_bytes_t text)
{
    return Text(text) + ", reply code " + std::to_string(code);
}

std::string ReplyText(const amqp_rpc_reply_t& reply, int& code)
{
    // Callers reuse one variable across requests, so a 404 from an earlier one must not outlast
    // it.
    code = 0;
    switch (reply.reply_type) {
    case AMQP_RESPONSE_NORMAL:
        return std::string();
    case AMQP_RESPONSE_NONE:
        return "no reply";
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
        return amqp_error_string2(reply.library_error);
    case AMQP_RESPONSE_SERVER_EXCEPTION:
        // The id tells which struct `decoded` points to, so each cast needs its own check.
        if (reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
            const auto* close = static_cast<const amqp_connection_close_t*>(reply.reply.decoded);
            code = close->reply_code;
            return BrokerSaid(close->reply_code, close->reply_text);
        }
        if (reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
            const auto* close = static_cast<const amqp_channel_close_t*>(reply.reply.decoded);
            code = close->reply_code;
            return BrokerSaid(close->reply_code, close->reply_text);
        }
        return "an unexpected answer from the broker";
    }
    return "an unknown reply";
}

} // namespace qel::messaging
