/*
 * Publishes through one confirm-mode channel while keeping a bounded number of messages unsettled.
 * Publish fills the window and records each message's delivery tag in an ordered set, then
 * ReadConfirms reads the broker's frames and passes acks and nacks to Confirm, which removes the
 * settled tags and so makes room. The connection state and the set have no lock, so a single
 * thread must do the publishing and waiting; Cut is the exception and touches only the socket.
 */
#include "rabbitmq_clients.h"

#include "support/amqp_connection.h"

#include <amqp_framing.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <stdexcept>

namespace qel::bench {

namespace {

constexpr amqp_channel_t channel = 1;

// Borrows the string's memory without copying, so `text` must outlive every use of the result.
amqp_bytes_t Bytes(const std::string& text) { return amqp_bytes_t{text.size(), const_cast<char*>(text.data())}; }

} // namespace

// A window of 0 becomes 1, since with 0 Publish could never send and would only wait for its
// deadline.
CBareRabbitPublisher::CBareRabbitPublisher(int port, const std::string& user, const std::string& password,
                                           std::size_t window, int heartbeatSeconds)
    : window(window == 0 ? 1 : window)
{
    std::string error;
    state = testing::OpenAmqpConnection(port, user, password, heartbeatSeconds, error);
    if (state == nullptr) {
        throw std::runtime_error(error);
    }
    socketFd = amqp_get_sockfd(state);
    // Must precede the first publish: the broker numbers messages from 1 after this, which is
    // where nextTag starts.
    amqp_confirm_select(state, channel);
    const amqp_rpc_reply_t reply = amqp_get_rpc_reply(state);
    if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
        // A constructor that throws gets no destructor call, so the connection is released here.
        amqp_destroy_connection(state);
        throw std::runtime_error("cannot select publisher confirms: " + testing::AmqpReplyText(reply));
    }
}

CBareRabbitPublisher::~CBareRabbitPublisher()
{
    amqp_connection_close(state, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(state);
}

bool CBareRabbitPublisher::Publish(const std::string& queue, const std::string& payload, std::size_t count,
                                   std::chrono::milliseconds timeout)
{
    amqp_basic_properties_t properties{};
    properties._flags = AMQP_BASIC_DELIVERY_MODE_FLAG | AMQP_BASIC_CONTENT_TYPE_FLAG;
    properties.delivery_mode = AMQP_DELIVERY_PERSISTENT;
    properties.content_type = amqp_cstring_bytes("text/xml");
    const amqp_bytes_t routingKey = Bytes(queue);
    const amqp_bytes_t body = Bytes(payload);
    // `refused` adds up over the object's life; comparing with its value on entry judges this call
    // alone.
    const std::uint64_t refusedBefore = refused;
    const auto deadline = std::chrono::steady_clock::now() + timeout;

    std::size_t sent = 0;
    while (sent < count || !unconfirmed.empty()) {
        while (sent < count && unconfirmed.size() < window) {
            if (amqp_basic_publish(state, channel, amqp_empty_bytes, routingKey, 0, 0, &properties, body) !=
                AMQP_STATUS_OK) {
                return false;
            }
            // The tag is used up only after a successful publish, which keeps nextTag in step with
            // the broker's count. Tags ascend, so the end is the right insertion hint.
            unconfirmed.insert(unconfirmed.end(), nextTag++);
            ++sent;
        }
        if (!ReadConfirms(deadline)) {
            return false;
        }
    }
    return refused == refusedBefore;
}

void CBareRabbitPublisher::WaitIdle()
{
    amqp_frame_t frame;
    while (amqp_simple_wait_frame(state, &frame) == AMQP_STATUS_OK) {
        amqp_maybe_release_buffers(state);
    }
}

// Shutting the socket down wakes a thread blocked reading it, while the descriptor stays open for
// the destructor to close with the connection.
void CBareRabbitPublisher::Cut() { shutdown(socketFd, SHUT_RDWR); }

bool CBareRabbitPublisher::ReadConfirms(std::chrono::steady_clock::time_point deadline)
{
    bool first = true;
    // The first pass waits for a frame; later passes run only while input is already buffered, so
    // Publish gets back to refilling the window.
    while (first || amqp_frames_enqueued(state) != 0 || amqp_data_in_buffer(state) != 0) {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        timeval wait{static_cast<time_t>(left.count() / 1000000), static_cast<suseconds_t>(left.count() % 1000000)};
        amqp_frame_t frame;
        if (amqp_simple_wait_frame_noblock(state, &frame, &wait) != AMQP_STATUS_OK) {
            return false;
        }
        first = false;
        if (frame.frame_type != AMQP_FRAME_METHOD) {
            continue;
        }
        switch (frame.payload.method.id) {
        case AMQP_BASIC_ACK_METHOD: {
            const auto* ack = static_cast<const amqp_basic_ack_t*>(frame.payload.method.decoded);
            Confirm(ack->delivery_tag, ack->multiple != 0, true);
            break;
        }
        case AMQP_BASIC_NACK_METHOD: {
            const auto* nack = static_cast<const amqp_basic_nack_t*>(frame.payload.method.decoded);
            Confirm(nack->delivery_tag, nack->multiple != 0, false);
            break;
        }
        case AMQP_CHANNEL_CLOSE_METHOD:
        case AMQP_CONNECTION_CLOSE_METHOD:
            return false;
        default:
            break;
        }
    }
    amqp_maybe_release_buffers(state);
    return true;
}

void CBareRabbitPublisher::Confirm(std::uint64_t tag, bool multiple, bool accepted)
{
    std::uint64_t settled = 0;
    // With 4, 5, 6 and 8 outstanding, a multiple confirm for 6 settles three and leaves 8. A
    // single confirm for a tag no longer in the set settles 0, so a repeated nack is not counted
    // twice.
    if (multiple) {
        while (!unconfirmed.empty() && *unconfirmed.begin() <= tag) {
            unconfirmed.erase(unconfirmed.begin());
            ++settled;
        }
    } else {
        settled = unconfirmed.erase(tag);
    }
    if (!accepted) {
        refused += settled;
    }
}

} // namespace qel::bench
