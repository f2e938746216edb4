/*
 * Consumes one queue on a background thread and keeps the deliveries for a test to look at. The
 * constructor starts Run and waits until the first subscription stands or has failed. Run goes
 * round the ports: Consume connects and subscribes, Read stores messages until the connection
 * ends, and Close tears it down, until `stopping` is set. The message list, `consuming` and
 * `firstError` are shared under `mutex` and announced through `changed`, while the connection
 * itself is touched by the reader thread alone.
 */
#include "amqp/consumer.h"

#include <sys/time.h>

#include <stdexcept>
#include <utility>

namespace qel::testing {

namespace {

constexpr amqp_channel_t channel = 1;
constexpr std::chrono::seconds consumeTimeout{15};
constexpr std::chrono::milliseconds retryPause{100};
// A node that hangs without closing the connection is noticed by the missing
// heartbeats.
constexpr int heartbeatSeconds = 10;
constexpr std::uint16_t prefetch = 500;

std::string Text(amqp_bytes_t bytes)
{
    // Copies the bytes, because the library frees them with the envelope.
    return bytes.len == 0 ? std::string() : std::string(static_cast<const char*>(bytes.bytes), bytes.len);
}

CAmqpMessage MessageOf(const amqp_envelope_t& envelope)
{
    CAmqpMessage message;
    message.body = Text(envelope.message.body);
    message.routingKey = Text(envelope.routing_key);
    message.exchange = Text(envelope.exchange);
    message.redelivered = envelope.redelivered != 0;
    const amqp_basic_properties_t& properties = envelope.message.properties;
    if ((properties._flags & AMQP_BASIC_DELIVERY_MODE_FLAG) != 0) {
        message.properties.deliveryMode = properties.delivery_mode;
    }
    if ((properties._flags & AMQP_BASIC_CONTENT_TYPE_FLAG) != 0) {
        message.properties.contentType = Text(properties.content_type);
    }
    if ((properties._flags & AMQP_BASIC_CONTENT_ENCODING_FLAG) != 0) {
        message.properties.contentEncoding = Text(properties.content_encoding);
    }
    if ((properties._flags & AMQP_BASIC_REPLY_TO_FLAG) != 0) {
        message.properties.replyTo = Text(properties.reply_to);
    }
    if ((properties._flags & AMQP_BASIC_MESSAGE_ID_FLAG) != 0) {
        message.properties.messageId = Text(properties.message_id);
    }
    return message;
}

} // namespace

CAmqpConsumer::CAmqpConsumer(std::vector<int> ports, std::string queue, std::string user, std::string password)
    : ports(std::move(ports)), queue(std::move(queue)), user(std::move(user)), password(std::move(password))
{
    // `this->` is needed because the parameter of the same name has been moved from. An empty list
    // would make Run take a remainder by zero.
    if (this->ports.empty()) {
        throw std::invalid_argument("a consumer needs at least one port");
    }
    reader = std::thread([this] { Run(); });
    std::unique_lock<std::mutex> lock(mutex);
    const bool settled = changed.wait_for(lock, consumeTimeout, [this] { return consuming || !firstError.empty(); });
    if (!consuming) {
        const std::string error = settled ? firstError : "no consume-ok within " +
                                                             std::to_string(consumeTimeout.count()) + " s";
        // Unlocked first, because the reader may need the mutex before it can finish. It must be
        // joined before the throw: the destructor does not run for a half-built object, and
        // destroying a joinable std::thread terminates the process.
        lock.unlock();
        stopping = true;
        reader.join();
        throw std::runtime_error("the test consumer could not consume " + this->queue + ": " + error);
    }
}

CAmqpConsumer::~CAmqpConsumer()
{
    stopping = true;
    if (reader.joinable()) {
        reader.join();
    }
}

void CAmqpConsumer::Run()
{
    std::size_t next = 0;
    bool first = true;
    while (!stopping) {
        const int port = ports[next % ports.size()];
        // Advanced on every attempt and not reset, so after a lost connection the next port in the
        // list is tried first.
        ++next;
        std::string error;
        if (Consume(port, error)) {
            if (first) {
                const std::lock_guard<std::mutex> lock(mutex);
                consuming = true;
                first = false;
                changed.notify_all();
            }
            Read();
            Close();
            if (!stopping) {
                ++reconnections;
            }
            continue;
        }
        Close();
        // Before the first success one round is enough: with two ports the second failure finds
        // `next` at 2, and its error goes to the constructor. Later failures do not end the loop.
        if (first && next >= ports.size()) {
            const std::lock_guard<std::mutex> lock(mutex);
            firstError = error;
            changed.notify_all();
            return;
        }
        if (!first && next % ports.size() == 0) {
            std::this_thread::sleep_for(retryPause);
        }
    }
}

bool CAmqpConsumer::Consume(int port, std::string& error)
{
    state = OpenAmqpConnection(port, user, password, heartbeatSeconds, error);
    if (state == nullptr) {
        return false;
    }
    // Set before subscribing, so that the broker holds back after 500 unacknowledged deliveries
    // from the start.
    amqp_basic_qos(state, channel, 0, prefetch, 0);
    amqp_rpc_reply_t reply = amqp_get_rpc_reply(state);
    if (reply.reply_type == AMQP_RESPONSE_NORMAL) {
        // The no-ack argument is zero, so the broker keeps each message until Read acknowledges
        // it. The empty consumer tag lets the broker choose one.
        amqp_basic_consume(state, channel, amqp_cstring_bytes(queue.c_str()), amqp_empty_bytes, 0, 0, 0,
                           amqp_empty_table);
        reply = amqp_get_rpc_reply(state);
    }
    if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
        error = "127.0.0.1:" + std::to_string(port) + ": " + AmqpReplyText(reply);
        return false;
    }
    currentPort = port;
    return true;
}

void CAmqpConsumer::Read()
{
    while (!stopping) {
        amqp_maybe_release_buffers(state);
        amqp_envelope_t envelope;
        // The wait of 100 ms bounds how long an idle reader takes to see `stopping`.
        timeval wait{0, 100000};
        const amqp_rpc_reply_t reply = amqp_consume_message(state, &envelope, &wait, 0);
        if (reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && reply.library_error == AMQP_STATUS_TIMEOUT) {
            continue;
        }
        // Anything but a delivery (the connection lost, the consumer
        // cancelled, the channel closed): consume afresh.
        if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
            return;
        }
        {
            const std::lock_guard<std::mutex> lock(mutex);
            received.push_back(MessageOf(envelope));
            changed.notify_all();
        }
        // Kept before it is acknowledged: lost acknowledgements bring
        // redeliveries, never losses.
        const int acknowledged = amqp_basic_ack(state, channel, envelope.delivery_tag, 0);
        // Destroyed before the status is checked, so that both paths free it.
        amqp_destroy_envelope(&envelope);
        if (acknowledged != AMQP_STATUS_OK) {
            return;
        }
    }
}

void CAmqpConsumer::Close()
{
    currentPort = 0;
    if (state == nullptr) {
        return;
    }
    if (stopping) {
        // The closing handshake is done only on a wanted stop; after a loss or a failed
        // subscription the connection is just dropped.
        amqp_connection_close(state, AMQP_REPLY_SUCCESS);
    }
    amqp_destroy_connection(state);
    state = nullptr;
}

std::vector<CAmqpMessage> CAmqpConsumer::WaitUntil(const std::function<bool(const std::vector<CAmqpMessage>&)>& done,
                                                   std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex);
    // `done` runs with the mutex held, so it must not call back into this consumer. A timeout
    // returns what has arrived so far, so the caller has to check the result itself.
    changed.wait_for(lock, timeout, [&] { return done(received); });
    return received;
}

std::vector<CAmqpMessage> CAmqpConsumer::WaitForCount(std::size_t count, std::chrono::milliseconds timeout)
{
    return WaitUntil([count](const std::vector<CAmqpMessage>& all) { return all.size() >= count; }, timeout);
}

std::vector<CAmqpMessage> CAmqpConsumer::Received()
{
    const std::lock_guard<std::mutex> lock(mutex);
    return received;
}

} // namespace qel::testing
