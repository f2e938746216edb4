// The traffic of an AMQP connection that is up, on the I/O thread: the
// broker's frames (acks, nacks, returns, closes), publishing, and the quorum
// queues declared on the way.
#include "messaging/amqp/rabbitclient.h"
#include "messaging/amqp/rabbitreplies.h"

#include <amqp_framing.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

namespace qel::messaging {

void CRabbitClient::Serve(const std::atomic<bool>& stopping)
{
    pollfd waits[2];
    waits[0].fd = amqp_get_sockfd(connection);
    waits[0].events = POLLIN;
    waits[1].fd = wakeFd;
    waits[1].events = POLLIN;
    const timeval now{0, 0};
    // rabbitmq-c sends a heartbeat from amqp_simple_wait_frame_noblock once
    // nothing was written for the interval, and gives the connection up once
    // nothing was read for two. The thread sleeps until the first of these
    // is due, or until there is traffic, a publish or the stop; each is
    // marked here after rabbitmq-c marks it, so that a wake-up finds it due.
    const std::chrono::seconds heartbeat{amqp_get_heartbeat(connection)};
    auto writeDue = std::chrono::steady_clock::now() + heartbeat;
    auto readDue = writeDue + heartbeat;
    bool readable = false;
    wrote = false;
    while (!broken && !stopping) {
        // Whatever has come in, without waiting; this also sends a heartbeat
        // when one is due, and notices the broker's that did not come.
        amqp_frame_t frame;
        int status = AMQP_STATUS_OK;
        while (!broken && (status = amqp_simple_wait_frame_noblock(connection, &frame, &now)) == AMQP_STATUS_OK) {
            HandleFrame(frame);
        }
        if (!broken && status != AMQP_STATUS_TIMEOUT) {
            Broke(std::string());
        }
        if (broken) {
            break;
        }
        // The frames read are done with: their memory goes back to the
        // connection's pools.
        amqp_maybe_release_buffers(connection);
        PublishQueued();
        if (broken) {
            break;
        }
        if (amqp_frames_enqueued(connection)) {
            continue; // a declaration's request read them
        }
        int waitMs = -1;
        if (heartbeat.count() > 0) {
            const auto at = std::chrono::steady_clock::now();
            if (wrote || at >= writeDue) {
                writeDue = at + heartbeat; // by this thread, or a heartbeat just now
            }
            if (readable || at >= readDue) {
                readDue = at + 2 * heartbeat;
            }
            wrote = false;
            waitMs = static_cast<int>(
                         std::chrono::ceil<std::chrono::milliseconds>(std::min(writeDue, readDue) - at).count()) +
                     1;
        }
        if (poll(waits, 2, waitMs) < 0 && errno != EINTR) {
            Broke(std::string());
        }
        readable = (waits[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
        if ((waits[1].revents & POLLIN) != 0) {
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t read = ::read(wakeFd, &count, sizeof count);
        }
    }
}

void CRabbitClient::HandleFrame(const amqp_frame_t& frame)
{
    // The contents of a returned message (its header and body frames) are
    // not needed: the return itself says where it went.
    if (frame.frame_type != AMQP_FRAME_METHOD) {
        return;
    }
    const amqp_method_t& method = frame.payload.method;
    switch (method.id) {
    case AMQP_BASIC_ACK_METHOD: {
        const auto* ack = static_cast<const amqp_basic_ack_t*>(method.decoded);
        OnAck(ack->delivery_tag, ack->multiple != 0);
        break;
    }
    case AMQP_BASIC_NACK_METHOD: {
        const auto* nack = static_cast<const amqp_basic_nack_t*>(method.decoded);
        OnNack(nack->delivery_tag, nack->multiple != 0);
        break;
    }
    case AMQP_BASIC_RETURN_METHOD: {
        const auto* returned = static_cast<const amqp_basic_return_t*>(method.decoded);
        const std::string routingKey = Text(returned->routing_key);
        const std::string exchange = Text(returned->exchange);
        std::string why = exchange.empty() ? "no queue is named " + routingKey
                                           : "the exchange " + exchange + " routes nothing for " + routingKey;
        returns.push_back(why + ": " + BrokerSaid(returned->reply_code, returned->reply_text));
        break;
    }
    case AMQP_CHANNEL_CLOSE_METHOD: {
        const auto* close = static_cast<const amqp_channel_close_t*>(method.decoded);
        amqp_channel_close_ok_t ok{};
        amqp_send_method(connection, frame.channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
        Broke(BrokerSaid(close->reply_code, close->reply_text));
        break;
    }
    case AMQP_CONNECTION_CLOSE_METHOD: {
        amqp_connection_close_ok_t ok{};
        amqp_send_method(connection, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
        // A node that shuts down says so (CONNECTION_FORCED): the loss is
        // told, and the next node taken.
        Broke(std::string());
        break;
    }
    default:
        break; // connection.blocked and the like: the window holds what waits meanwhile
    }
}

void CRabbitClient::OnAck(std::uint64_t tag, bool multiple)
{
    // The broker returns an unroutable message and then acks it: the first
    // ack after a return is the returned message's, and one with
    // `multiple` then covers no other that was not acked before.
    std::string returnedWhy;
    if (!returns.empty()) {
        returnedWhy = std::move(returns.front());
        returns.pop_front();
    }
    const auto first = multiple ? inFlight.begin() : inFlight.find(tag);
    const auto last = multiple ? inFlight.upper_bound(tag) : first == inFlight.end() ? first : std::next(first);
    std::uint64_t returnedKey = 0;
    confirmedKeys.clear();
    for (auto it = first; it != last; ++it) {
        if (!returnedWhy.empty() && it->first == tag) {
            returnedKey = it->second;
        } else {
            confirmedKeys.push_back(it->second);
        }
    }
    inFlight.erase(first, last);
    // The reports may publish again from here (into `inFlight`, never into
    // `confirmedKeys`).
    if (returnedKey != 0) {
        events.Refused(returnedKey, RefusalKind::forGood, returnedWhy);
    }
    for (const std::uint64_t key : confirmedKeys) {
        events.Confirmed(key);
    }
}

void CRabbitClient::OnNack(std::uint64_t tag, bool multiple)
{
    // Refused for now (a queue that cannot take more, a leader that is
    // away): the core tells it, and sends it again after a pause.
    std::vector<std::uint64_t> keys;
    const auto end = multiple ? inFlight.upper_bound(tag) : inFlight.find(tag);
    if (multiple) {
        for (auto it = inFlight.begin(); it != end; ++it) {
            keys.push_back(it->second);
        }
        inFlight.erase(inFlight.begin(), end);
    } else if (end != inFlight.end()) {
        keys.push_back(end->second);
        inFlight.erase(end);
    }
    // A nack says no more than that: the likely causes, in words.
    static const std::string reason =
        "basic.nack: the queue takes no more for now, as a full one with overflow reject-publish, or one whose "
        "leader is away";
    for (const std::uint64_t key : keys) {
        events.Refused(key, RefusalKind::later, reason);
    }
}

void CRabbitClient::PublishQueued()
{
    {
        const std::lock_guard<std::mutex> lock(queueMutex);
        if (queued.empty()) {
            return;
        }
        taken.swap(queued);
    }
    std::vector<CQueued> publishing;
    publishing.swap(taken); // a publish from a report made below may take `taken` again
    for (const CQueued& entry : publishing) {
        if (broken || !PublishNow(entry.key, entry.destination, entry.replyAddress, entry.id, entry.payload)) {
            stranded.push_back(entry.key);
        }
    }
    publishing.clear();
    if (taken.empty()) {
        taken.swap(publishing); // kept for its capacity
    }
}

bool CRabbitClient::PublishNow(std::uint64_t key, std::string_view destination, std::string_view replyAddress,
                               std::string_view id, std::string_view payload)
{
    const std::string refusal = Declared(destination);
    if (broken) {
        return false;
    }
    if (!refusal.empty()) {
        events.Refused(key, RefusalKind::forGood, refusal);
        return true;
    }
    amqp_basic_properties_t properties{};
    properties._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_CONTENT_ENCODING_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
    properties.content_type = amqp_cstring_bytes("application/xml");
    properties.content_encoding = amqp_cstring_bytes("utf-8");
    properties.delivery_mode = 2; // persistent
    if (!replyAddress.empty()) {
        properties._flags |= AMQP_BASIC_REPLY_TO_FLAG;
        properties.reply_to = Bytes(replyAddress);
    }
    if (!id.empty()) {
        // So that a consumer can tell a repeat.
        properties._flags |= AMQP_BASIC_MESSAGE_ID_FLAG;
        properties.message_id = Bytes(id);
    }
    const amqp_bytes_t exchange = settings.exchange.empty() ? amqp_empty_bytes : Bytes(settings.exchange);
    const int status = amqp_basic_publish(connection, publishChannel, exchange, Bytes(destination), 1, 0,
                                          &properties, Bytes(payload));
    wrote = true;
    if (status != AMQP_STATUS_OK) {
        Broke(std::string());
        return false;
    }
    inFlight.emplace(nextTag++, key);
    return true;
}

std::string CRabbitClient::Declared(std::string_view destination)
{
    if (!settings.declareQuorum) {
        return std::string();
    }
    const auto known = declarations.find(destination);
    if (known != declarations.end()) {
        return known->second;
    }
    wrote = true; // the requests below
    const amqp_bytes_t name = Bytes(destination);
    const std::string queue(destination);
    amqp_table_entry_t type;
    type.key = amqp_cstring_bytes("x-queue-type");
    type.value.kind = AMQP_FIELD_KIND_UTF8;
    type.value.value.bytes = amqp_cstring_bytes("quorum");
    const amqp_table_t quorum{1, &type};
    // A request the broker refuses closes the declaring channel: opened
    // again for the next.
    const auto reopen = [this] {
        amqp_channel_close_ok_t ok{};
        if (amqp_send_method(connection, declareChannel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok) != AMQP_STATUS_OK) {
            return false;
        }
        amqp_channel_open(connection, declareChannel);
        return amqp_get_rpc_reply(connection).reply_type == AMQP_RESPONSE_NORMAL;
    };
    const auto declare = [&](bool passive, int& code) {
        amqp_queue_declare(connection, declareChannel, name, passive ? 1 : 0, 1, 0, 0,
                           passive ? amqp_empty_table : quorum);
        const amqp_rpc_reply_t reply = amqp_get_rpc_reply(connection);
        std::string text = ReplyText(reply, code);
        if (reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
            if (!reopen()) {
                Broke(std::string());
            }
        } else if (!text.empty()) {
            Broke(std::string()); // the connection went
        }
        return text;
    };

    std::string why;
    int code = 0;
    std::string text = declare(true, code);
    if (broken) {
        return std::string();
    }
    if (text.empty()) {
        // It is there: declared again as a quorum queue, which the broker
        // refuses when it is of another kind.
        text = declare(false, code);
        if (code == replyPreconditionFailed) {
            why = "a queue named " + queue + " is there and is not a durable quorum queue (" + text + ")";
        }
        // Refused (403): no right to declare it, but it is there.
    } else if (code == replyNotFound) {
        text = declare(false, code);
        if (!text.empty()) {
            why = "the quorum queue " + queue + " cannot be declared (" + text + ")";
        }
    } else {
        why = "the queue " + queue + " cannot be looked for (" + text + ")";
    }
    if (broken) {
        return std::string();
    }
    declarations.emplace(queue, why);
    return why;
}

} // namespace qel::messaging
