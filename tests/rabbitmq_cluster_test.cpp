// The RabbitMQ cluster the AMQP tests run against: a message taken by one
// node reaches a consumer on another, a node that was killed or stopped comes
// back into the cluster, and the TLS listener proves itself with CaFile().
#include "amqp/consumer.h"
#include "support/amqp_connection.h"
#include "support/loopback_ports.h"
#include "support/rabbitmq_cluster.h"

#include <amqp_ssl_socket.h>

#include <gtest/gtest.h>

#include <sys/time.h>

namespace qel::testing {
namespace {

using namespace std::chrono_literals;

// Upper bound for each wait on a consumer. A wait that comes up short shows as a wrong size, so
// the tests assert the size before they index the messages.
constexpr auto arrivalTimeout = 30s;

TEST(RabbitMqCluster, MessageTakenByOneNodeIsConsumedFromAnother)
{
    CRabbitMqCluster& cluster = SharedRabbitMqCluster();
    // The tests address nodes by index 0 to 2, so fewer nodes would leave Port(2) without a
    // meaning.
    ASSERT_EQ(cluster.NodeCount(), 3);
    const std::string queue = "cluster-across-nodes";
    cluster.DeclareQuorumQueue(queue);

    CAmqpProperties properties;
    // Delivery mode 2 is AMQP's persistent mode. The four properties get distinct values so that a
    // lost or swapped one shows on the consumer's side.
    properties.deliveryMode = 2;
    properties.contentType = "text/xml";
    properties.contentEncoding = "utf-8";
    properties.replyTo = "replies";
    // The empty exchange name is AMQP's default exchange, which routes by queue name. The
    // connection is a temporary, gone before the count below is taken.
    ASSERT_TRUE(CAmqpConnection(cluster.Port(0), cluster.User(), cluster.Password())
                    .Publish("", queue, "<metrics/>", properties));
    // Counted before the consumer exists, which would take the message off the queue.
    EXPECT_EQ(cluster.QueueMessages(queue), 1U);

    CAmqpConsumer consumer({cluster.Port(2)}, queue);
    const std::vector<CAmqpMessage> received = consumer.WaitForCount(1, arrivalTimeout);
    ASSERT_EQ(received.size(), 1U);
    EXPECT_EQ(received[0].body, "<metrics/>");
    EXPECT_EQ(received[0].routingKey, queue);
    EXPECT_EQ(received[0].exchange, "");
    EXPECT_EQ(received[0].properties.deliveryMode, 2);
    EXPECT_EQ(received[0].properties.contentType, "text/xml");
    EXPECT_EQ(received[0].properties.contentEncoding, "utf-8");
    EXPECT_EQ(received[0].properties.replyTo, "replies");
    // The consumer is still in scope, so its connection can be looked up. Node 2 shows that the
    // message was not simply read back from node 0, where it was published.
    EXPECT_EQ(cluster.NodeOfConnection("guest"), 2);
}

// What a node takes while another is down is there once that one is back,
// whether it was killed or stopped cleanly.
TEST(RabbitMqCluster, NodeThatWasDownRejoins)
{
    CRabbitMqCluster& cluster = SharedRabbitMqCluster();
    const std::string queue = "cluster-rejoin";
    cluster.DeclareQuorumQueue(queue);
    // Both rounds use one queue and nothing consumes in between, so the messages pile up in the
    // order of the rounds: kill first, then stop.
    for (const bool kill : {true, false}) {
        SCOPED_TRACE(kill ? "killed" : "stopped");
        kill ? cluster.KillNode(1) : cluster.StopNode(1);
        EXPECT_FALSE(cluster.IsRunning(1));
        // Two of three nodes are still a majority, which a quorum queue needs to take a message.
        ASSERT_TRUE(CAmqpConnection(cluster.Port(0)).Publish("", queue, kill ? "after kill" : "after stop"));
        cluster.StartNode(1);
        // Fatal, because the next round takes this node down again and the consumer below connects
        // through it.
        ASSERT_TRUE(cluster.IsRunning(1));
    }
    CAmqpConsumer consumer({cluster.Port(1)}, queue);
    const std::vector<CAmqpMessage> received = consumer.WaitForCount(2, arrivalTimeout);
    ASSERT_EQ(received.size(), 2U);
    EXPECT_EQ(received[0].body, "after kill");
    EXPECT_EQ(received[1].body, "after stop");
}

TEST(RabbitMqCluster, WholeClusterComesBackWithItsMessages)
{
    CRabbitMqCluster& cluster = SharedRabbitMqCluster();
    const std::string queue = "cluster-whole-restart";
    cluster.DeclareQuorumQueue(queue);
    ASSERT_TRUE(CAmqpConnection(cluster.Port(1)).Publish("", queue, "kept", {2, "", "", ""}));
    // With all nodes down at once, no running replica can hand the message back; it has to survive
    // the restart itself.
    cluster.StopAll();
    for (int node = 0; node < cluster.NodeCount(); ++node) {
        EXPECT_FALSE(cluster.IsRunning(node));
    }
    cluster.StartAll();
    EXPECT_EQ(cluster.QueueMessages(queue), 1U);
    CAmqpConsumer consumer({cluster.Port(0)}, queue, cluster.User(), cluster.Password());
    const std::vector<CAmqpMessage> received = consumer.WaitForCount(1, arrivalTimeout);
    ASSERT_EQ(received.size(), 1U);
    EXPECT_EQ(received[0].body, "kept");
}

TEST(RabbitMqCluster, ConsumerMovesToAnotherNodeWhenItsNodeStops)
{
    CRabbitMqCluster& cluster = SharedRabbitMqCluster();
    const std::string queue = "cluster-consumer-moves";
    cluster.DeclareQuorumQueue(queue);
    CAmqpConsumer consumer({cluster.Port(2), cluster.Port(0)}, queue);
    // The consumer has to sit on node 2 before that node stops, or there would be no move to
    // observe.
    ASSERT_EQ(consumer.CurrentPort(), cluster.Port(2));
    cluster.StopNode(2);
    ASSERT_TRUE(CAmqpConnection(cluster.Port(0)).Publish("", queue, "while node 2 is down"));
    const std::vector<CAmqpMessage> received = consumer.WaitForCount(1, arrivalTimeout);
    // Started only after the wait, so the message can't have come through node 2, and before the
    // assertions, since a failed ASSERT returns and would leave the shared cluster a node short.
    cluster.StartNode(2);
    ASSERT_EQ(received.size(), 1U);
    EXPECT_EQ(received[0].body, "while node 2 is down");
    EXPECT_EQ(consumer.CurrentPort(), cluster.Port(0));
    // A lower bound: the move takes one reconnection, and further ones are no failure.
    EXPECT_GE(consumer.Reconnections(), 1);
}

// Logs in over TLS with `caFile` as the only authority trusted; the error, or
// "" when the login succeeded.
std::string TlsLogin(const CRabbitMqCluster& cluster, const std::string& caFile)
{
    amqp_connection_state_t state = amqp_new_connection();
    // The socket belongs to `state`, so destroying the connection at the end releases it on every
    // path.
    amqp_socket_t* socket = amqp_ssl_socket_new(state);
    std::string error;
    if (socket == nullptr || amqp_ssl_socket_set_cacert(socket, caFile.c_str()) != AMQP_STATUS_OK) {
        error = "cannot set up TLS";
    } else {
        // Without peer verification the wrong authority would be accepted as well. The host name
        // check compares the certificate with the address opened below, so it has to cover
        // 127.0.0.1.
        amqp_ssl_socket_set_verify_peer(socket, 1);
        amqp_ssl_socket_set_verify_hostname(socket, 1);
        timeval timeout{5, 0};
        const int opened = amqp_socket_open_noblock(socket, "127.0.0.1", cluster.TlsPort(), &timeout);
        // The TLS handshake is part of opening the socket, so an untrusted certificate ends here
        // and no credentials are sent.
        if (opened != AMQP_STATUS_OK) {
            error = amqp_error_string2(opened);
        } else {
            const amqp_rpc_reply_t login = amqp_login(state, "/", 0, AMQP_DEFAULT_FRAME_SIZE, 0, AMQP_SASL_METHOD_PLAIN,
                                                      cluster.User().c_str(), cluster.Password().c_str());
            if (login.reply_type != AMQP_RESPONSE_NORMAL) {
                error = AmqpReplyText(login);
            }
            amqp_connection_close(state, AMQP_REPLY_SUCCESS);
        }
    }
    amqp_destroy_connection(state);
    return error;
}

TEST(RabbitMqCluster, TlsListenerShowsCertificateOfItsAuthority)
{
    const CRabbitMqCluster& cluster = SharedRabbitMqCluster();
    ASSERT_NE(cluster.TlsPort(), 0);
    EXPECT_EQ(TlsLogin(cluster, cluster.CaFile()), "");
    // Only the CA file differs from the call above, whose success rules out an unreachable
    // listener or a bad login as the cause.
    EXPECT_NE(TlsLogin(cluster, cluster.WrongCaFile()), "");
}

// A node restarted after another program took its port while it was down
// moves to fresh ports and rejoins the cluster there.
TEST(RabbitMqCluster, ARestartMovesOffAPortTakenMeanwhile)
{
    CRabbitMqCluster& cluster = SharedRabbitMqCluster();
    const std::string queue = "cluster-port-taken";
    cluster.DeclareQuorumQueue(queue);
    cluster.StopNode(2);
    const int taken = cluster.Port(2);
    // Taken after the node let go of the port and before it starts again; `held` lives to the end
    // of the test, so the node can't get the old port back.
    const CHeldLoopbackPort held(taken);
    cluster.StartNode(2);
    EXPECT_NE(cluster.Port(2), taken);
    // Port(2) is asked again because the restart changed it; the number in `taken` no longer leads
    // to the node.
    ASSERT_TRUE(CAmqpConnection(cluster.Port(2)).Publish("", queue, "moved"));
    EXPECT_EQ(cluster.QueueMessages(queue), 1U);
    cluster.DeleteQueue(queue);
}

} // namespace
} // namespace qel::testing
