// A plain blocking AMQP 0-9-1 connection through rabbitmq-c, for the tests'
// own work on a broker: declaring, counting and deleting queues, and
// publishing a message with a publisher confirm. It shares nothing with the
// library's transport. Every failure throws std::runtime_error with what the
// broker or rabbitmq-c said.
#ifndef VXMETRICS_TESTS_AMQP_CONNECTION_H
#define VXMETRICS_TESTS_AMQP_CONNECTION_H

#include <amqp.h>

#include <cstddef>
#include <string>

namespace qel::testing {

// The properties a test sets on, or reads from, a message; empty means absent.
struct CAmqpProperties {
    int deliveryMode = 0; // 1 transient, 2 persistent, 0 absent
    std::string contentType;
    std::string contentEncoding;
    std::string replyTo;
    std::string messageId = std::string(); // empty when it had none
};

// What a failed rabbitmq-c call said: the library's error, or the broker's
// reply code and text.
std::string AmqpReplyText(const amqp_rpc_reply_t& reply);

// Opens a connection to 127.0.0.1:`port` and logs in to vhost "/" with
// `heartbeatSeconds`; nullptr, with `error` set, when that fails.
amqp_connection_state_t OpenAmqpConnection(int port, const std::string& user, const std::string& password,
                                           int heartbeatSeconds, std::string& error);

class CAmqpConnection {
public:
    // Connects to 127.0.0.1:`port`, logs in to vhost "/" and opens channel 1.
    CAmqpConnection(int port, const std::string& user = "guest", const std::string& password = "guest");
    ~CAmqpConnection();
    CAmqpConnection(const CAmqpConnection&) = delete;
    CAmqpConnection& operator=(const CAmqpConnection&) = delete;

    // A durable queue with x-queue-type=quorum; declaring it again is fine.
    void DeclareQuorumQueue(const std::string& name);
    void DeleteQueue(const std::string& name);
    // The messages ready in the queue (passive declare); throws when there is
    // no such queue.
    std::size_t ReadyMessages(const std::string& name);
    // Publishes `body` (mandatory) and waits for the broker's confirm; false
    // when the broker refused it (basic.nack) or returned it unroutable.
    bool Publish(const std::string& exchange, const std::string& routingKey, const std::string& body,
                 const CAmqpProperties& properties = {});

private:
    void Check(const char* what);

    amqp_connection_state_t state = nullptr;
    bool confirming = false;
};

} // namespace qel::testing

#endif
