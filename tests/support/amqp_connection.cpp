/*
 * Wraps the blocking calls of rabbitmq-c so that a failure becomes readable text.
 * OpenAmqpConnection takes a connection through socket, login and channel, and frees it on every
 * failing step. The class then runs its queue calls on that one channel and passes each result
 * through Check, which reads the reply of the latest call and so must follow it directly. Publish
 * differs: it reads frames itself until the broker confirms or refuses the message.
 */
#include "support/amqp_connection.h"

#include <amqp_tcp_socket.h>

#include <sys/time.h>

#include <stdexcept>

namespace qel::testing {

namespace {

constexpr amqp_channel_t channel = 1;
constexpr int connectTimeoutSeconds = 5;
// A broker that stops answering fails the call instead of hanging the test.
constexpr int replyTimeoutSeconds = 30;

// Copies the bytes, so the result outlives the connection's memory; an empty value may carry a
// null pointer, which is never read.
std::string Text(amqp_bytes_t bytes)
{
    return bytes.len == 0 ? std::string() : std::string(static_cast<const char*>(bytes.bytes), bytes.len);
}

// Borrows the string's memory without copying, so the string must outlive the call it is passed
// to. The cast is there only because amqp_bytes_t has no const pointer.
amqp_bytes_t Bytes(const std::string& text) { return amqp_bytes_t{text.size(), const_cast<char*>(text.data())}; }

// Reads the content header and body frames that follow a basic.return.
bool SkipContent(amqp_connection_state_t state)
{
    amqp_frame_t frame;
    if (amqp_simple_wait_frame(state, &frame) != AMQP_STATUS_OK || frame.frame_type != AMQP_FRAME_HEADER) {
        return false;
    }
    // The header tells the whole body size, and the body may come in several frames: a size of 5
    // sent as 3 and 2 takes read to 3, then 5, and the loop ends. An empty body has no body frame,
    // so the loop doesn't run.
    const std::uint64_t size = frame.payload.properties.body_size;
    std::uint64_t read = 0;
    while (read < size) {
        if (amqp_simple_wait_frame(state, &frame) != AMQP_STATUS_OK || frame.frame_type != AMQP_FRAME_BODY) {
            return false;
        }
        read += frame.payload.body_fragment.len;
    }
    return true;
}

} // namespace

std::string AmqpReplyText(const amqp_rpc_reply_t& reply)
{
    switch (reply.reply_type) {
    case AMQP_RESPONSE_NORMAL:
        return "no error";
    case AMQP_RESPONSE_NONE:
        return "no reply";
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
        return amqp_error_string2(reply.library_error);
    case AMQP_RESPONSE_SERVER_EXCEPTION:
        // The decoded reply has a different type for each method, so the id must be checked before
        // the cast.
        if (reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
            const auto* close = static_cast<const amqp_connection_close_t*>(reply.reply.decoded);
            return "connection closed by the broker: " + std::to_string(close->reply_code) + " " +
                   Text(close->reply_text);
        }
        if (reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
            const auto* close = static_cast<const amqp_channel_close_t*>(reply.reply.decoded);
            return "channel closed by the broker: " + std::to_string(close->reply_code) + " " + Text(close->reply_text);
        }
        return "the broker answered with method " + std::to_string(reply.reply.id);
    }
    return "unknown reply";
}

amqp_connection_state_t OpenAmqpConnection(int port, const std::string& user, const std::string& password,
                                           int heartbeatSeconds, std::string& error)
{
    amqp_connection_state_t state = amqp_new_connection();
    // The socket belongs to the connection, so destroying the connection frees both.
    amqp_socket_t* socket = state == nullptr ? nullptr : amqp_tcp_socket_new(state);
    if (socket == nullptr) {
        error = "cannot make a rabbitmq-c connection";
        if (state != nullptr) {
            amqp_destroy_connection(state);
        }
        return nullptr;
    }
    timeval connectTimeout{connectTimeoutSeconds, 0};
    const int opened = amqp_socket_open_noblock(socket, "127.0.0.1", port, &connectTimeout);
    if (opened != AMQP_STATUS_OK) {
        error = std::string("cannot connect to 127.0.0.1:") + std::to_string(port) + ": " + amqp_error_string2(opened);
        amqp_destroy_connection(state);
        return nullptr;
    }
    timeval replyTimeout{replyTimeoutSeconds, 0};
    amqp_set_rpc_timeout(state, &replyTimeout);
    const amqp_rpc_reply_t login = amqp_login(state, "/", 0, AMQP_DEFAULT_FRAME_SIZE, heartbeatSeconds,
                                              AMQP_SASL_METHOD_PLAIN, user.c_str(), password.c_str());
    if (login.reply_type != AMQP_RESPONSE_NORMAL) {
        // The text is built before the connection is destroyed, because a decoded broker reply
        // lies in the connection's memory.
        error = "cannot log in to 127.0.0.1:" + std::to_string(port) + " as " + user + ": " + AmqpReplyText(login);
        amqp_destroy_connection(state);
        return nullptr;
    }
    amqp_channel_open(state, channel);
    // amqp_channel_open tells of a failure only by a null result; the reason has to be fetched
    // from the connection.
    const amqp_rpc_reply_t opening = amqp_get_rpc_reply(state);
    if (opening.reply_type != AMQP_RESPONSE_NORMAL) {
        error = "cannot open a channel on 127.0.0.1:" + std::to_string(port) + ": " + AmqpReplyText(opening);
        amqp_destroy_connection(state);
        return nullptr;
    }
    return state;
}

CAmqpConnection::CAmqpConnection(int port, const std::string& user, const std::string& password)
{
    std::string error;
    // Heartbeat 0 turns heartbeats off, so a connection left idle between two calls isn't dropped
    // for its silence. When this fails the state is already freed, and the destructor doesn't run
    // after a throwing constructor.
    state = OpenAmqpConnection(port, user, password, 0, error);
    if (state == nullptr) {
        throw std::runtime_error(error);
    }
}

CAmqpConnection::~CAmqpConnection()
{
    // The result of the close is not looked at: the state is freed even when the broker has
    // already gone.
    amqp_connection_close(state, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(state);
}

void CAmqpConnection::Check(const char* what)
{
    const amqp_rpc_reply_t reply = amqp_get_rpc_reply(state);
    if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
        throw std::runtime_error(std::string(what) + ": " + AmqpReplyText(reply));
    }
}

void CAmqpConnection::DeclareQuorumQueue(const std::string& name)
{
    amqp_table_entry_t type;
    type.key = amqp_cstring_bytes("x-queue-type");
    type.value.kind = AMQP_FIELD_KIND_UTF8;
    type.value.value.bytes = amqp_cstring_bytes("quorum");
    // The table only points at the entry, so both must live until the declare returns.
    const amqp_table_t arguments{1, &type};
    // The flags are passive 0, durable 1, exclusive 0 and auto-delete 0; a quorum queue has to be
    // durable and not exclusive.
    amqp_queue_declare(state, channel, Bytes(name), 0, 1, 0, 0, arguments);
    Check(("cannot declare the quorum queue " + name).c_str());
}

void CAmqpConnection::DeleteQueue(const std::string& name)
{
    // Both conditions, if-unused and if-empty, are off, so a queue that still holds messages is
    // deleted too.
    amqp_queue_delete(state, channel, Bytes(name), 0, 0);
    Check(("cannot delete the queue " + name).c_str());
}

std::size_t CAmqpConnection::ReadyMessages(const std::string& name)
{
    const amqp_queue_declare_ok_t* declared =
        amqp_queue_declare(state, channel, Bytes(name), 1, 0, 0, 0, amqp_empty_table);
    // Must come before declared is read: the pointer is null when the declare failed.
    Check(("cannot count the messages of the queue " + name).c_str());
    return declared->message_count;
}

bool CAmqpConnection::Publish(const std::string& exchange, const std::string& routingKey, const std::string& body,
                              const CAmqpProperties& properties)
{
    // Confirm mode lasts as long as the channel, so it is selected once, at the first publish. The
    // flag is set only after Check, so a failed select isn't taken for done.
    if (!confirming) {
        amqp_confirm_select(state, channel);
        Check("cannot select publisher confirms");
        confirming = true;
    }
    amqp_basic_properties_t sent{};
    // A property is sent only when its flag bit is set, which is how 0 or an empty text stays
    // absent from the message.
    if (properties.deliveryMode != 0) {
        sent._flags |= AMQP_BASIC_DELIVERY_MODE_FLAG;
        sent.delivery_mode = static_cast<std::uint8_t>(properties.deliveryMode);
    }
    const std::pair<const std::string*, amqp_bytes_t*> texts[] = {{&properties.contentType, &sent.content_type},
                                                                  {&properties.contentEncoding, &sent.content_encoding},
                                                                  {&properties.replyTo, &sent.reply_to},
                                                                  {&properties.messageId, &sent.message_id}};
    // Matched to texts by index, so both arrays must keep the same order.
    const amqp_flags_t flags[] = {AMQP_BASIC_CONTENT_TYPE_FLAG, AMQP_BASIC_CONTENT_ENCODING_FLAG,
                                  AMQP_BASIC_REPLY_TO_FLAG, AMQP_BASIC_MESSAGE_ID_FLAG};
    for (std::size_t i = 0; i < 4; ++i) {
        if (!texts[i].first->empty()) {
            sent._flags |= flags[i];
            *texts[i].second = Bytes(*texts[i].first);
        }
    }
    const int published = amqp_basic_publish(state, channel, Bytes(exchange), Bytes(routingKey), 1, 0, &sent, Bytes(body));
    // Success here means only that the message was written out; the broker's verdict comes in the
    // loop below.
    if (published != AMQP_STATUS_OK) {
        throw std::runtime_error(std::string("cannot publish: ") + amqp_error_string2(published));
    }
    // One message at a time: the next ack or nack is this message's.
    bool returned = false;
    for (;;) {
        amqp_frame_t frame;
        // Made anew for each frame, so the limit applies to the wait for one frame and not to the
        // whole publish.
        timeval timeout{replyTimeoutSeconds, 0};
        const int waited = amqp_simple_wait_frame_noblock(state, &frame, &timeout);
        if (waited != AMQP_STATUS_OK) {
            throw std::runtime_error(std::string("no confirm for a publish: ") + amqp_error_string2(waited));
        }
        if (frame.frame_type != AMQP_FRAME_METHOD) {
            continue;
        }
        switch (frame.payload.method.id) {
        case AMQP_BASIC_ACK_METHOD:
            amqp_maybe_release_buffers(state);
            // The broker also acks a message it could not route, after returning it. With no queue
            // bound, the return sets returned first, and the ack then yields false.
            return !returned;
        case AMQP_BASIC_NACK_METHOD:
            amqp_maybe_release_buffers(state);
            return false;
        case AMQP_BASIC_RETURN_METHOD:
            returned = true;
            if (!SkipContent(state)) {
                throw std::runtime_error("a returned message came incomplete");
            }
            break;
        case AMQP_CHANNEL_CLOSE_METHOD:
        case AMQP_CONNECTION_CLOSE_METHOD:
            throw std::runtime_error("the broker closed the channel during a publish");
        default:
            break;
        }
    }
}

} // namespace qel::testing
