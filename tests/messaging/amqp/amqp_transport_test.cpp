// The AMQP transport against a real RabbitMQ cluster of three nodes on
// 127.0.0.1: what arrives and how, what cannot go, the loss of the node the
// client is on, the whole cluster down at exit, refused credentials, TLS, and
// the relay delivering a spool.
#include "amqp/consumer.h"
#include "messaging/transport/transport.h"
#include "messaging/interface/transportregistry.h"
#include "messaging/url/transporturl.h"
#include "mqtt/numbered_metrics.h"
#include "support/amqp_connection.h"
#include "support/delivery_checks.h"
#include "support/fork_safety.h"
#include "support/process.h"
#include "support/rabbitmq_cluster.h"
#include "support/silent_listener.h"
#include "support/spool_contents.h"
#include "support/temp_folder.h"
#include "support/thread_wakeups.h"
#include "textconversion.h"

#include <qel/messaging.h>
#include <qel/vxmetricsw.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <set>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#ifndef VXMETRICS_EXIT_CHILD
#error "VXMETRICS_EXIT_CHILD must name the exit child program"
#endif
#ifndef VXMETRICS_FORK_PROGRAM
#error "VXMETRICS_FORK_PROGRAM must name the fork program"
#endif

namespace qel {
namespace {

using testing::CAmqpConsumer;
using testing::CAmqpMessage;
using testing::CRabbitMqCluster;
using testing::NumberedMetric;
using testing::SequenceOf;

using testing::CEventLog;
using testing::CStatsDelta;
using testing::CTransportInUse;
using testing::RenderedDocument;

using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string metricsQueue = "QEL/MFG/BACKEND/METRICS/MSG";
constexpr milliseconds arrivalTimeout{30000};

CRabbitMqCluster& Cluster() { return testing::SharedRabbitMqCluster(); }

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::u16string Wide(const std::string& text)
{
    std::u16string wide;
    platform::Utf8ToUtf16(text, wide);
    return wide;
}

// Queue work the fixture's connection does not do: a classic queue, and a
// binding. Through node 0.
void QueueWork(const std::function<amqp_rpc_reply_t(amqp_connection_state_t)>& work)
{
    std::string error;
    amqp_connection_state_t state =
        testing::OpenAmqpConnection(Cluster().Port(0), Cluster().User(), Cluster().Password(), 0, error);
    ASSERT_NE(state, nullptr) << error;
    const amqp_rpc_reply_t reply = work(state);
    EXPECT_EQ(reply.reply_type, AMQP_RESPONSE_NORMAL) << testing::AmqpReplyText(reply);
    amqp_connection_close(state, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(state);
}

void DeclareClassicQueue(const std::string& name)
{
    QueueWork([&](amqp_connection_state_t state) {
        amqp_queue_declare(state, 1, amqp_cstring_bytes(name.c_str()), 0, 1, 0, 0, amqp_empty_table);
        return amqp_get_rpc_reply(state);
    });
}

void BindQueue(const std::string& queue, const std::string& exchange, const std::string& key)
{
    QueueWork([&](amqp_connection_state_t state) {
        amqp_queue_bind(state, 1, amqp_cstring_bytes(queue.c_str()), amqp_cstring_bytes(exchange.c_str()),
                        amqp_cstring_bytes(key.c_str()), amqp_empty_table);
        return amqp_get_rpc_reply(state);
    });
}

void DeclareExchange(const std::string& name)
{
    QueueWork([&](amqp_connection_state_t state) {
        amqp_exchange_declare(state, 1, amqp_cstring_bytes(name.c_str()), amqp_cstring_bytes("direct"), 0, 1, 0, 0,
                              amqp_empty_table);
        return amqp_get_rpc_reply(state);
    });
}

void DeleteExchange(const std::string& name)
{
    QueueWork([&](amqp_connection_state_t state) {
        amqp_exchange_delete(state, 1, amqp_cstring_bytes(name.c_str()), 0);
        return amqp_get_rpc_reply(state);
    });
}

// A queue of its own for a case: deleted first, should an earlier run have
// left it, and made again as a quorum queue.
void FreshQuorumQueue(const std::string& name)
{
    Cluster().DeleteQueue(name);
    Cluster().DeclareQuorumQueue(name);
}

// Every other node first: a consumer that stays put while the client's node
// goes.
std::vector<int> PortsFrom(int node)
{
    std::vector<int> ports;
    for (int i = 0; i < Cluster().NodeCount(); ++i) {
        ports.push_back(Cluster().Port((node + i) % Cluster().NodeCount()));
    }
    return ports;
}

// Sends metrics until one fails (the refusal is known only once the broker
// answered), and returns its reason; empty if none failed in time.
std::string FirstFailure(const std::u16string& system)
{
    const auto deadline = std::chrono::steady_clock::now() + seconds(20);
    for (int sequence = 0; std::chrono::steady_clock::now() < deadline; ++sequence) {
        CVXMetricsw metric = NumberedMetric(sequence, system);
        metric.SetUseExceptions(false);
        const SendMetricsResultw result = metric.SendMetricsValue();
        if (!result.succeeded) {
            return platform::Utf16ToUtf8(result.errorMessage);
        }
        std::this_thread::sleep_for(milliseconds(20));
    }
    return std::string();
}

std::vector<std::string> SpooledDocuments(const std::string& spool)
{
    return testing::WaitingDocuments(spool + "/" + metricsQueue);
}

TEST(AmqpTransport, DeliversEachMessageExactlyWithItsPropertiesAndRouting)
{
    struct CCase {
        std::string options;
        std::string destination;
        std::u16string replyAddress;
        std::string queue;    // where it arrives
        std::string exchange; // as the consumer sees it
        enum class Setup { quorumQueue, boundQueue, none } setup;
        std::string givenId; // empty: the transport gives one
    };
    const CCase cases[] = {
        {"", "amqp-tests-plain", u"replies/\u00e9", "amqp-tests-plain", "", CCase::Setup::quorumQueue, ""},
        // One handed over with an id (the relay's, from its spool) keeps it.
        {"?exchange=amq.direct", "amqp-tests-key", u"", "amqp-tests-bound", "amq.direct", CCase::Setup::boundQueue,
         "given-id-7"},
        // Declared by the transport, as a quorum queue, since it is not there.
        {"?declare=quorum", "amqp-tests-declared", u"r", "amqp-tests-declared", "", CCase::Setup::none, ""},
    };
    // Text beyond ASCII, one character outside the basic plane included.
    const std::u16string contents = u"<metric>Z\u00fcrich-\u2713-\U0001D11E</metric>";
    const std::string expected = "<metric>Z\xc3\xbcrich-\xe2\x9c\x93-\xf0\x9d\x84\x9e</metric>";
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.destination);
        Cluster().DeleteQueue(c.queue);
        if (c.setup == CCase::Setup::quorumQueue) {
            Cluster().DeclareQuorumQueue(c.queue);
        } else if (c.setup == CCase::Setup::boundQueue) {
            Cluster().DeclareQuorumQueue(c.queue);
            BindQueue(c.queue, "amq.direct", c.destination);
        }
        const CStatsDelta stats;
        const std::shared_ptr<messaging::CTransport> transport =
            messaging::MakeTransport(Cluster().Url() + c.options + (c.options.empty() ? "?" : "&") + "spool=");
        transport->Send(messaging::SentMessage{Wide(c.destination), c.replyAddress, contents, c.givenId});
        ASSERT_TRUE(transport->Flush(seconds(20)));
        EXPECT_EQ(stats.Now().delivered, 1u);

        CAmqpConsumer consumer(PortsFrom(1), c.queue);
        const std::vector<CAmqpMessage> received = consumer.WaitForCount(1, arrivalTimeout);
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(received[0].body, expected);
        EXPECT_EQ(received[0].routingKey, c.destination);
        EXPECT_EQ(received[0].exchange, c.exchange);
        EXPECT_EQ(received[0].properties.deliveryMode, 2);
        EXPECT_EQ(received[0].properties.contentType, "application/xml");
        EXPECT_EQ(received[0].properties.contentEncoding, "utf-8");
        EXPECT_EQ(received[0].properties.replyTo, platform::Utf16ToUtf8(c.replyAddress));
        if (c.givenId.empty()) {
            EXPECT_TRUE(testing::IsMadeMessageId(received[0].properties.messageId)) << received[0].properties.messageId;
        } else {
            EXPECT_EQ(received[0].properties.messageId, c.givenId);
        }
        EXPECT_TRUE(transport->Shutdown(seconds(5)));
        if (c.setup == CCase::Setup::none) {
            const testing::CProcessResult listed = Cluster().Control(0, {"list_queues", "-q", "name", "type"});
            EXPECT_TRUE(Contains(listed.out, c.queue + "\tquorum")) << listed.out;
        }
        Cluster().DeleteQueue(c.queue);
    }
}

TEST(AmqpTransport, AnIpv6AddressInBracketsConnects)
{
    const std::string url = Cluster().Ipv6NodeUrl();
    if (url.empty()) {
        GTEST_SKIP() << "this machine has no IPv6 loopback (::1)";
    }
    const std::string queue = "amqp-tests-ipv6";
    FreshQuorumQueue(queue);
    const CStatsDelta stats;
    const std::shared_ptr<messaging::CTransport> transport = messaging::MakeTransport(url + "?spool=");
    transport->Send(messaging::SentMessage{Wide(queue), u"", u"<metric>ipv6</metric>"});
    ASSERT_TRUE(transport->Flush(seconds(20))) << messaging::GetLastDeliveryError();
    EXPECT_EQ(stats.Now().delivered, 1u);
    EXPECT_TRUE(transport->Shutdown(seconds(5)));

    CAmqpConsumer consumer(PortsFrom(0), queue);
    const std::vector<CAmqpMessage> received = consumer.WaitForCount(1, arrivalTimeout);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].body, "<metric>ipv6</metric>");
    Cluster().DeleteQueue(queue);
}

TEST(AmqpTransport, AMessageThatCannotGoIsFinalAndNamesItsDestination)
{
    constexpr int count = 200;
    struct CCase {
        std::string options;
        bool classicQueue; // else none: the destination has no queue
        std::string reason; // how the refusal begins
    };
    const CCase cases[] = {
        {"", false, "no queue is named " + metricsQueue + ": NO_ROUTE, reply code 312"},
        {"declare=quorum&", true,
         "a queue named " + metricsQueue + " is there and is not a durable quorum queue (PRECONDITION_FAILED - "
         "inequivalent arg 'x-queue-type'"},
    };
    const std::string good = "amqp-tests-good";
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.reason);
        Cluster().DeleteQueue(metricsQueue);
        if (c.classicQueue) {
            DeclareClassicQueue(metricsQueue);
        }
        FreshQuorumQueue(good);
        CAmqpConsumer consumer(PortsFrom(1), good);
        CEventLog events;
        messaging::Flush(milliseconds(0)); // what earlier cases lost is told
        const CStatsDelta stats;
        const std::string url = Cluster().Url() + "?" + c.options + "spool=";
        {
            const CTransportInUse inUse(url);
            const std::shared_ptr<messaging::CTransport> transport = messaging::CurrentTransport();
            // First in line, and the rest go all the same.
            transport->Send(messaging::SentMessage{Wide(metricsQueue), u"", u"<lost/>"});
            for (int i = 0; i < count; ++i) {
                transport->Send(messaging::SentMessage{Wide(good), u"", u"<kept/>"});
            }
            // Everything is done with, and one was lost: false, and said
            // why; the next flush answers for what came since.
            EXPECT_FALSE(messaging::Flush(seconds(20)));
            EXPECT_TRUE(Contains(messaging::GetLastDeliveryError(), c.reason)) << messaging::GetLastDeliveryError();
            EXPECT_TRUE(messaging::Flush(seconds(20)));
        }
        EXPECT_EQ(consumer.WaitForCount(count, arrivalTimeout).size(), static_cast<std::size_t>(count));
        const messaging::MessagingStats now = stats.Now();
        EXPECT_EQ(now.delivered, static_cast<std::uint64_t>(count));
        EXPECT_EQ(now.failed, 1u);
        EXPECT_EQ(now.pending, 0u);
        const std::optional<messaging::DeliveryEvent> refused =
            events.Take(messaging::DeliveryEventKind::messageRefused);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->messages, 1u);
        const std::string start = "the broker at " + messaging::ParseTransportUrl(url).masked +
                                  " refused a message to " + metricsQueue + " for good (" + c.reason;
        EXPECT_EQ(refused->text.substr(0, start.size()), start) << refused->text;
        EXPECT_TRUE(Contains(refused->text, "); it is counted as failed")) << refused->text;
#if defined(VXMETRICS_SEND_PATH)
        // The tool says so, and fails.
        const testing::CProcessResult sent =
            testing::RunProcess({VXMETRICS_SEND_PATH, "--domain", "DATABASE", "--system", "orders", "--instance", "db1",
                                 "--context", "rows", "--group-contact", "dba", "--value", "1", "--transport", url});
        EXPECT_EQ(sent.status, 3) << sent.err;
        EXPECT_TRUE(Contains(sent.err, "vxmetrics-send: the metric was not delivered: " + start)) << sent.err;
#endif
    }
    Cluster().DeleteQueue(good);
    Cluster().DeleteQueue(metricsQueue);
}

// A queue that takes no more (max-length with overflow reject-publish)
// refuses with basic.nack: told with the destination, sent again after a
// growing pause, and refused for good at the bound. The relay keeps such
// messages in its spool and names the cause.
TEST(AmqpTransport, AMessageRefusedForNowIsToldRetriedAndGivenUpOnAtTheBound)
{
    constexpr int room = 100;
    constexpr int count = 300;
    const auto declareFull = [] {
        Cluster().DeleteQueue(metricsQueue);
        QueueWork([](amqp_connection_state_t state) {
            amqp_table_entry_t arguments[2];
            arguments[0].key = amqp_cstring_bytes("x-max-length");
            arguments[0].value.kind = AMQP_FIELD_KIND_I32;
            arguments[0].value.value.i32 = room;
            arguments[1].key = amqp_cstring_bytes("x-overflow");
            arguments[1].value.kind = AMQP_FIELD_KIND_UTF8;
            arguments[1].value.value.bytes = amqp_cstring_bytes("reject-publish");
            const amqp_table_t table{2, arguments};
            amqp_queue_declare(state, 1, amqp_cstring_bytes(metricsQueue.c_str()), 0, 1, 0, 0, table);
            return amqp_get_rpc_reply(state);
        });
    };
    declareFull();
    CEventLog events;
    messaging::Flush(milliseconds(0)); // what earlier cases lost is told
    const CStatsDelta stats;
    const std::string url = Cluster().Url() + "?spool=";
    const std::string masked = messaging::ParseTransportUrl(url).masked;
    {
        const CTransportInUse inUse(url);
        for (int sequence = 0; sequence < count; ++sequence) {
            ASSERT_TRUE(NumberedMetric(sequence, u"full").SendMetricsValue().succeeded);
        }
        const std::optional<messaging::DeliveryEvent> deferred =
            events.Take(messaging::DeliveryEventKind::messageDeferred);
        ASSERT_TRUE(deferred);
        const std::string start = "the broker at " + masked + " refused a message to " + metricsQueue + " for now (basic.nack";
        EXPECT_EQ(deferred->text.substr(0, start.size()), start) << deferred->text;
        EXPECT_TRUE(Contains(deferred->text, "; it is sent again in 250 ms, and refused for good at its 6th refusal"))
            << deferred->text;
        EXPECT_TRUE(Contains(messaging::GetLastDeliveryError(), "refused a message to " + metricsQueue))
            << messaging::GetLastDeliveryError();
        // The pause grows: the last before the bound is 16 times the first.
        bool longest = false;
        while (!longest) {
            const std::optional<messaging::DeliveryEvent> next =
                events.Take(messaging::DeliveryEventKind::messageDeferred, seconds(10));
            ASSERT_TRUE(next);
            longest = Contains(next->text, "sent again in 4000 ms");
        }
        EXPECT_FALSE(messaging::Flush(seconds(30)));
        EXPECT_TRUE(Contains(messaging::GetLastDeliveryError(), "for good (refused for now 6 times: basic.nack"))
            << messaging::GetLastDeliveryError();
    }
    const messaging::MessagingStats now = stats.Now();
    EXPECT_EQ(now.delivered, static_cast<std::uint64_t>(room));
    EXPECT_EQ(now.failed, static_cast<std::uint64_t>(count - room));
    EXPECT_EQ(now.pending, 0u);
    EXPECT_EQ(events.Count(messaging::DeliveryEventKind::messageRefused), static_cast<std::size_t>(count - room));

#if defined(VXMETRICS_RELAY_PATH) && defined(VXMETRICS_SEND_PATH)
    // The queue is still full: the relay leaves the files in the spool and
    // says why.
    testing::CTempFolder temp;
    const std::string spool = temp.path + "/spool";
    for (int i = 0; i < 3; ++i) {
        const auto sent = testing::RunProcess({VXMETRICS_SEND_PATH, "--domain", "NETWORK", "--system", "edge",
                                               "--instance", "r" + std::to_string(i), "--context", "packets",
                                               "--group-contact", "noc", "--value", std::to_string(i), "--transport",
                                               "file:" + spool});
        ASSERT_EQ(sent.status, 0) << sent.err;
    }
    const auto relayed = testing::RunProcess(
        {VXMETRICS_RELAY_PATH, "--spool", spool, "--to", Cluster().Url(), "--once", "--confirm-ms", "5000"}, {}, 60);
    EXPECT_EQ(relayed.status, 4) << relayed.err; // a backlog: the queue may take them later
    EXPECT_TRUE(Contains(relayed.err, "vxmetrics-relay: the broker at " + messaging::ParseTransportUrl(Cluster().Url()).masked +
                                          " refused a message to " + metricsQueue + " for now (basic.nack"))
        << relayed.err;
    EXPECT_FALSE(Contains(relayed.err, "did not confirm delivery in time")) << relayed.err;
    EXPECT_TRUE(Contains(relayed.err, "relayed 0, left 3, set aside 0, failed 0")) << relayed.err;
    EXPECT_EQ(SpooledDocuments(spool).size(), 3u);
#endif
    Cluster().DeleteQueue(metricsQueue);
}

// The exchange named goes while the transport runs: the broker closes the
// channel at the next publish, which is told, as is the exchange missing at
// the next connect; messages wait until it is there again.
TEST(AmqpTransport, AnExchangeThatGoesIsToldAndAwaited)
{
    const std::string exchange = "amqp-tests-exchange";
    const std::string queue = "amqp-tests-routed";
    FreshQuorumQueue(queue);
    DeclareExchange(exchange);
    BindQueue(queue, exchange, queue);
    CAmqpConsumer consumer(PortsFrom(1), queue);
    CEventLog events;
    const std::string url = Cluster().Url() + "?exchange=" + exchange + "&spool=";
    const std::string masked = messaging::ParseTransportUrl(url).masked;
    const std::shared_ptr<messaging::CTransport> transport = messaging::MakeTransport(url);
    transport->Send(messaging::SentMessage{Wide(queue), u"", u"<first/>"});
    ASSERT_TRUE(transport->Flush(seconds(20)));

    DeleteExchange(exchange);
    transport->Send(messaging::SentMessage{Wide(queue), u"", u"<second/>"});
    const auto closed = events.Take(messaging::DeliveryEventKind::connectionRefused);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->text, "the broker at " + masked + " closed the channel: NOT_FOUND - no exchange '" + exchange +
                                "' in vhost '/', reply code 404");
    const auto missing = events.Take(messaging::DeliveryEventKind::connectionRefused);
    ASSERT_TRUE(missing);
    EXPECT_TRUE(Contains(missing->text, "cannot connect to " + masked + ": ")) << missing->text;
    EXPECT_TRUE(Contains(missing->text, "there is no exchange " + exchange + " (NOT_FOUND")) << missing->text;
    EXPECT_FALSE(transport->Flush(milliseconds(200)));

    DeclareExchange(exchange);
    BindQueue(queue, exchange, queue);
    EXPECT_TRUE(transport->Flush(seconds(40)));
    std::set<std::string> bodies;
    for (const CAmqpMessage& message : consumer.WaitForCount(2, arrivalTimeout)) {
        bodies.insert(message.body);
    }
    EXPECT_EQ(bodies, (std::set<std::string>{"<first/>", "<second/>"}));
    EXPECT_TRUE(transport->Shutdown(seconds(5)));
    DeleteExchange(exchange);
    Cluster().DeleteQueue(queue);
}

// 10,000 metrics to a quorum queue, sent at a steady pace from a thread of
// their own; after about 3,000 the node the client is connected to goes
// (while messages are on their way), and it comes back while the rest are
// sent. Each is consumed at least once, none fails, and the client went on
// through another node.
TEST(AmqpTransport, EveryMetricArrivesWhenTheNodeOfTheClientGoes)
{
    constexpr int total = 10000;
    constexpr int stopAfter = 3000;
    for (const bool kill : {false, true}) {
        SCOPED_TRACE(kill ? "killed" : "stopped");
        const auto started = std::chrono::steady_clock::now();
        const auto deadline = started + seconds(120);
        const auto left = [deadline] {
            const auto now = std::chrono::steady_clock::now();
            return now < deadline ? std::chrono::duration_cast<milliseconds>(deadline - now) : milliseconds(0);
        };
        FreshQuorumQueue(metricsQueue);
        const CStatsDelta stats;
        const CTransportInUse transport(Cluster().Url() + "?declare=quorum&spool=");
        // The first, so that the connection is up and its node known.
        ASSERT_TRUE(NumberedMetric(0).SendMetricsValue().succeeded);
        ASSERT_TRUE(messaging::Flush(seconds(20)));
        const int node = Cluster().NodeOfConnection(Cluster().User());
        ASSERT_GE(node, 0);
        CAmqpConsumer consumer(PortsFrom(node + 1), metricsQueue);

        std::atomic<int> sent{1};
        int refused = 0;
        std::string firstRefusal;
        std::thread sender([&] {
            for (int sequence = 1; sequence < total; ++sequence) {
                try {
                    NumberedMetric(sequence).SendMetricsValue();
                } catch (const std::exception& e) {
                    if (refused++ == 0) {
                        firstRefusal = e.what();
                    }
                }
                sent = sequence + 1;
                std::this_thread::sleep_for(std::chrono::microseconds(700));
            }
        });
        while (sent < stopAfter) {
            std::this_thread::sleep_for(milliseconds(1));
        }
        kill ? Cluster().KillNode(node) : Cluster().StopNode(node);
        const int sentWhileDown = sent;
        Cluster().StartNode(node);
        sender.join();
        EXPECT_EQ(refused, 0) << firstRefusal;

        std::vector<bool> seen(total, false);
        int missing = total;
        std::size_t checked = 0;
        const auto countNew = [&](const std::vector<CAmqpMessage>& all) {
            for (; checked < all.size(); ++checked) {
                const int sequence = SequenceOf(all[checked].body);
                if (sequence >= 0 && sequence < total && !seen[static_cast<std::size_t>(sequence)]) {
                    seen[static_cast<std::size_t>(sequence)] = true;
                    --missing;
                }
            }
            return missing == 0;
        };
        const std::vector<CAmqpMessage> received = consumer.WaitUntil(countNew, left());
        countNew(received);
        std::vector<int> lost;
        for (int sequence = 0; sequence < total && lost.size() < 20; ++sequence) {
            if (!seen[static_cast<std::size_t>(sequence)]) {
                lost.push_back(sequence);
            }
        }
        EXPECT_EQ(missing, 0) << "first missing: " << ::testing::PrintToString(lost);
        EXPECT_TRUE(messaging::Flush(left()));
        // Each metric has an id of its own, and a repeat the id of its first
        // copy (whether the client sent it again or the node gave it again).
        std::vector<std::pair<std::string, std::string>> arrived;
        for (const CAmqpMessage& message : received) {
            arrived.emplace_back(message.body, message.properties.messageId);
        }
        std::size_t repeats = 0;
        EXPECT_EQ(testing::IdProblems(arrived, &repeats), "");

        const messaging::MessagingStats now = stats.Now();
        EXPECT_EQ(now.handedOver, static_cast<std::uint64_t>(total));
        EXPECT_EQ(now.delivered, static_cast<std::uint64_t>(total));
        EXPECT_EQ(now.failed, 0u);
        EXPECT_EQ(now.pending, 0u);
        EXPECT_GE(now.reconnects, 1u);
        const int nodeAfter = Cluster().NodeOfConnection(Cluster().User());
        EXPECT_GE(nodeAfter, 0);
        EXPECT_NE(nodeAfter, node);
        const auto elapsed = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - started);
        std::cout << "[ timing   ] " << total << " metrics, node " << node << (kill ? " killed" : " stopped")
                  << " after " << stopAfter << " (" << sentWhileDown << " sent once it was down): " << elapsed.count()
                  << " ms, " << received.size() << " received (" << repeats
                  << " repeats, each with its first copy's id)" << std::endl;
    }
    Cluster().DeleteQueue(metricsQueue);
}

// The process id of a node's Erlang VM, as its launcher wrote it into the
// cluster's folder for the node.
pid_t VmOf(int node)
{
    std::ifstream file(Cluster().Folder() + "/node" + std::to_string(node + 1) + "/pid");
    long pid = -1;
    file >> pid;
    return static_cast<pid_t>(pid);
}

// A node that stops answering without closing its connections (frozen with
// SIGSTOP, as a hung or cut-off machine would be) is noticed by the missing
// heartbeats, and the client goes on through another node.
TEST(AmqpTransport, HeartbeatsNoticeANodeThatStoppedAnswering)
{
    constexpr int count = 100;
    const std::string queue = "amqp-tests-heartbeat";
    FreshQuorumQueue(queue); // its leader on node 0, which stays up
    CAmqpConsumer consumer({Cluster().Port(0), Cluster().Port(2)}, queue);
    const std::string url = "amqp://" + Cluster().User() + ":" + Cluster().Password() + "@127.0.0.1:" +
                            std::to_string(Cluster().Port(1)) + ",127.0.0.1:" + std::to_string(Cluster().Port(2)) +
                            "?heartbeat=1&spool=";
    const CStatsDelta stats;
    const std::shared_ptr<messaging::CTransport> transport = messaging::MakeTransport(url);
    transport->Send(messaging::SentMessage{Wide(queue), u"", u"<n>0</n>"});
    ASSERT_TRUE(transport->Flush(seconds(20)));
    ASSERT_EQ(Cluster().NodeOfConnection(Cluster().User()), 1);

    const pid_t vm = VmOf(1);
    ASSERT_GT(vm, 0);
    ASSERT_EQ(kill(vm, SIGSTOP), 0);
    const auto frozen = std::chrono::steady_clock::now();
    for (int i = 1; i < count; ++i) {
        transport->Send(messaging::SentMessage{Wide(queue), u"", Wide("<n>" + std::to_string(i) + "</n>")});
    }
    const bool flushed = transport->Flush(seconds(40));
    const auto elapsed = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - frozen);
    kill(vm, SIGCONT);
    EXPECT_TRUE(flushed);
    std::cout << "[ timing   ] delivered through another node " << elapsed.count()
              << " ms after the client's node froze (heartbeat=1)" << std::endl;

    std::set<std::string> bodies;
    for (const CAmqpMessage& message : consumer.WaitUntil(
             [&](const std::vector<CAmqpMessage>& all) {
                 for (const CAmqpMessage& message : all) {
                     bodies.insert(message.body);
                 }
                 return bodies.size() >= static_cast<std::size_t>(count);
             },
             arrivalTimeout)) {
        bodies.insert(message.body);
    }
    EXPECT_EQ(bodies.size(), static_cast<std::size_t>(count));
    const messaging::MessagingStats now = stats.Now();
    EXPECT_EQ(now.delivered, static_cast<std::uint64_t>(count));
    EXPECT_EQ(now.failed, 0u);
    EXPECT_GE(now.reconnects, 1u);
    EXPECT_EQ(Cluster().NodeOfConnection(Cluster().User()), 2);
    EXPECT_TRUE(transport->Shutdown(seconds(5)));
    Cluster().DeleteQueue(queue);
}

// Once a send is confirmed, an idle connection leaves the library's threads
// asleep: they wake for work, for a shutdown and for the heartbeats (each
// side's at most every 30 s here), never to look around. Counted over 3 s
// from the kernel's context switches of each thread; the shutdown still
// wakes them at once.
TEST(AmqpTransport, AnIdleConnectionLeavesTheThreadsAsleep)
{
    const std::string queue = "amqp-tests-idle";
    FreshQuorumQueue(queue);
    const std::shared_ptr<messaging::CTransport> transport =
        messaging::MakeTransport(Cluster().NodeUrl(0) + "?heartbeat=60&spool=");
    transport->Send(messaging::SentMessage{Wide(queue), u"", u"<n>0</n>"});
    ASSERT_TRUE(transport->Flush(seconds(20)));
    std::this_thread::sleep_for(milliseconds(200)); // back in their waits
    const auto before = testing::ThreadSwitches();
    std::this_thread::sleep_for(seconds(3));
    const auto after = testing::ThreadSwitches();
    EXPECT_EQ(testing::ThreadsNamed(after, "vx-amqp"), 1u);
    EXPECT_EQ(testing::ThreadsNamed(after, "vx-delivery"), 1u);
    EXPECT_LE(testing::SwitchesSince(before, after, "vx-amqp") + testing::SwitchesSince(before, after, "vx-delivery"),
              1u);
    const auto stopping = std::chrono::steady_clock::now();
    EXPECT_TRUE(transport->Shutdown(seconds(5)));
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, seconds(5));
    EXPECT_EQ(testing::ThreadsNamed(testing::ThreadSwitches(), "vx-amqp"), 0u);
    Cluster().DeleteQueue(queue);
}

// A broker short of memory stops reading from publishers: a client whose
// writes fill the socket then waits in a write that never ends. Its
// shutdown still ends, the socket cut once the flush bound and two seconds
// passed, and the unconfirmed messages are in the spool.
TEST(AmqpTransport, ABrokerThatStopsReadingDoesNotHoldTheShutdown)
{
    constexpr int count = 300;
    constexpr milliseconds flush{500};
    const std::string queue = "amqp-tests-blocked";
    FreshQuorumQueue(queue);
    testing::CTempFolder spool;
    // The alarm is lifted whatever happens, for the cases after this one: the
    // watermark goes back to what it was (a fraction of the memory, or
    // "{absolute,BYTES}").
    struct CMemoryAlarm {
        CMemoryAlarm()
        {
            const testing::CProcessResult found =
                Cluster().Control(0, {"eval", "vm_memory_monitor:get_vm_memory_high_watermark()."});
            std::string text = found.out.substr(0, found.out.find_first_of("\r\n"));
            if (found.status != 0 || text.empty()) {
                return;
            }
            const std::string absolute = "{absolute,";
            if (text.compare(0, absolute.size(), absolute) == 0 && text.back() == '}') {
                restore = {"set_vm_memory_high_watermark", "absolute",
                           text.substr(absolute.size(), text.size() - absolute.size() - 1)};
            } else {
                restore = {"set_vm_memory_high_watermark", text};
            }
            status = Cluster().Control(0, {"set_vm_memory_high_watermark", "0.000001"}).status;
        }
        ~CMemoryAlarm()
        {
            if (!restore.empty()) {
                Cluster().Control(0, restore);
            }
        }
        std::vector<std::string> restore; // the command that sets the watermark found
        int status = -1;
    };
    const CMemoryAlarm alarm;
    ASSERT_FALSE(alarm.restore.empty()) << "the memory watermark could not be read";
    ASSERT_EQ(alarm.status, 0);
    const CStatsDelta stats;
    const std::shared_ptr<messaging::CTransport> transport =
        messaging::MakeTransport(Cluster().NodeUrl(0) + "?spool=" + spool.path);
    const std::u16string large = u"<big>" + std::u16string(100000, u'x') + u"</big>";
    for (int i = 0; i < count; ++i) {
        transport->Send(messaging::SentMessage{Wide(queue), u"", large});
    }
    std::this_thread::sleep_for(seconds(2)); // the socket fills meanwhile
    const auto started = std::chrono::steady_clock::now();
    transport->Shutdown(flush);
    const auto elapsed = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - started);
    std::cout << "[ timing   ] shutdown with the broker not reading: " << elapsed.count() << " ms (flush bound "
              << flush.count() << " ms)" << std::endl;
    // Storing 30 MB in the spool takes its time too (seconds under the
    // sanitizers); without the cut the shutdown would never end.
    EXPECT_LT(elapsed, flush + seconds(15));
    const messaging::MessagingStats now = stats.Now();
    EXPECT_GT(now.spooled, 0u);
    EXPECT_EQ(now.spooled + now.delivered, static_cast<std::uint64_t>(count));
    EXPECT_EQ(now.failed, 0u);
    Cluster().DeleteQueue(queue);
}

// A shutdown that comes while the connection is being made, at whichever
// stage (the TCP connect, the login, the channel), ends at once and takes no
// lock twice: against the cluster, and against a host that takes the
// connection and never answers.
TEST(AmqpTransport, AShutdownThatMeetsAConnectEndsAtOnce)
{
    const testing::CSilentListener silent;
    testing::CTempFolder spool;
    const std::string silentUrl = "amqp://" + Cluster().User() + ":" + Cluster().Password() + "@127.0.0.1:" +
                                  std::to_string(silent.Port());
    for (const std::string& url : {Cluster().NodeUrl(0), silentUrl}) {
        SCOPED_TRACE(messaging::ParseTransportUrl(url).masked);
        EXPECT_EQ(testing::RaceShutdownsAgainstConnects(url + "?spool=" + spool.path, 100), 0);
    }
}

TEST(AmqpTransport, RefusedCredentialsGiveAClearMaskedText)
{
    const std::string wrongPassword = "Wr0ng-" + Cluster().Password();
    const std::string hostAndOptions = "127.0.0.1:" + std::to_string(Cluster().Port(0)) + "?spool=";
    struct CCase {
        std::string url;
        std::string environmentPassword; // empty: QBUS_USERNAME and QBUS_PASSWORD unset
        std::string shownUrl;
    };
    const CCase cases[] = {
        {"amqp://" + Cluster().User() + ":" + wrongPassword + "@" + hostAndOptions, "",
         "amqp://" + Cluster().User() + ":***@" + hostAndOptions},
        {"amqp://" + hostAndOptions, wrongPassword, "amqp://" + hostAndOptions},
    };
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.shownUrl);
        if (c.environmentPassword.empty()) {
            unsetenv("QBUS_USERNAME");
            unsetenv("QBUS_PASSWORD");
        } else {
            setenv("QBUS_USERNAME", Cluster().User().c_str(), 1);
            setenv("QBUS_PASSWORD", c.environmentPassword.c_str(), 1);
        }
        CEventLog events;
        const CTransportInUse transport(c.url);
        const std::string failure = FirstFailure(u"refused");
        const std::string text = "the broker at " + c.shownUrl + " refused the credentials: ACCESS_REFUSED - Login "
                                 "was refused using authentication mechanism PLAIN";
        EXPECT_TRUE(Contains(failure, text)) << failure;
        EXPECT_FALSE(Contains(failure, wrongPassword)) << failure;
        const auto refused = events.Take(messaging::DeliveryEventKind::credentialsRefused);
        ASSERT_TRUE(refused);
        EXPECT_TRUE(Contains(refused->text, text)) << refused->text;
        EXPECT_FALSE(Contains(refused->text, wrongPassword)) << refused->text;
    }
    unsetenv("QBUS_USERNAME");
    unsetenv("QBUS_PASSWORD");
}

TEST(AmqpTransport, TlsDeliversWithTheRightAuthorityAndNamesAWrongOne)
{
    const std::string queue = "amqp-tests-tls";
    FreshQuorumQueue(queue);
    {
        const std::shared_ptr<messaging::CTransport> transport =
            messaging::MakeTransport(Cluster().TlsUrl() + "?spool=&cafile=" + Cluster().CaFile());
        transport->Send(messaging::SentMessage{Wide(queue), u"", u"<over-tls/>"});
        ASSERT_TRUE(transport->Flush(seconds(20)));
        CAmqpConsumer consumer(PortsFrom(0), queue);
        const std::vector<CAmqpMessage> received = consumer.WaitForCount(1, arrivalTimeout);
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(received[0].body, "<over-tls/>");
    }
    {
        const std::string url = Cluster().TlsUrl() + "?spool=&cafile=" + Cluster().WrongCaFile();
        const CTransportInUse transport(url);
        const std::string failure = FirstFailure(u"untrusted");
        const std::string masked = messaging::ParseTransportUrl(url).masked;
        EXPECT_TRUE(Contains(failure, "the TLS connection to " + masked + " failed: certificate verify failed"))
            << failure;
        EXPECT_FALSE(Contains(failure, Cluster().Password())) << failure;
    }
    Cluster().DeleteQueue(queue);
}

#if defined(VXMETRICS_RELAY_PATH) && defined(VXMETRICS_SEND_PATH)
TEST(AmqpTransport, TheRelayDeliversASpoolToTheCluster)
{
    testing::CTempFolder temp;
    const std::string spool = temp.path + "/spool";
    for (int i = 0; i < 3; ++i) {
        const auto sent = testing::RunProcess({VXMETRICS_SEND_PATH, "--domain", "NETWORK", "--system", "edge",
                                               "--instance", "r" + std::to_string(i), "--context", "packets",
                                               "--group-contact", "noc", "--value", std::to_string(i), "--transport",
                                               "file:" + spool});
        ASSERT_EQ(sent.status, 0) << sent.err;
    }
    FreshQuorumQueue(metricsQueue);
    CAmqpConsumer consumer(PortsFrom(1), metricsQueue);
    const auto relayed = testing::RunProcess({VXMETRICS_RELAY_PATH, "--spool", spool, "--to", Cluster().Url(), "--once"},
                                             {}, 60);
    EXPECT_EQ(relayed.status, 0) << relayed.err;
    const std::vector<CAmqpMessage> received = consumer.WaitForCount(3, arrivalTimeout);
    ASSERT_EQ(received.size(), 3u);
    for (const CAmqpMessage& message : received) {
        EXPECT_TRUE(Contains(message.body, "<SYSTEM>edge</SYSTEM>")) << message.body;
    }
    EXPECT_TRUE(SpooledDocuments(spool).empty());
    Cluster().DeleteQueue(metricsQueue);
}
#endif

// A forked child sends through a client of its own: one forked before the
// transport was used, one forked while the parent's client runs, and several
// forked while the parent's threads send. Only over TLS, after a TLS client
// ran in the parent (a lock of the TLS library may be held for good in the
// child), does the child keep its metrics in the spool. The parent's
// messages are delivered once each, and never by a child.
TEST(AmqpTransport, AForkedChildSendsThroughItsOwnClientUnlessTlsRan)
{
    struct CCase {
        std::string url;
        const char* mode;
        bool childConnects;
        std::multiset<int> children;
    };
    const std::string tlsOptions = "?cafile=" + Cluster().CaFile() + "&";
    const CCase cases[] = {
        {Cluster().Url() + "?", "unused", true, {1}},
        {Cluster().Url() + "?", "running", true, {10}},
        {Cluster().Url() + "?", "threads", true, {10, 11, 12}},
        {Cluster().TlsUrl() + tlsOptions, "running", false, {10}},
    };
    for (const CCase& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + (c.childConnects ? "" : " over TLS"));
        if (std::string(c.mode) != "unused") {
#if defined(VXMETRICS_TEST_FORK_WITH_THREADS_UNSAFE)
            GTEST_SKIP() << VXMETRICS_TEST_FORK_WITH_THREADS_SKIP_REASON;
#endif
        }
        FreshQuorumQueue(metricsQueue);
        CAmqpConsumer consumer(PortsFrom(1), metricsQueue);
        testing::CTempFolder spool;
        const std::string url = c.url + "exit_flush_ms=5000&spool=" + spool.path;
        // Bounded by its own waits (two flushes of 20 s and two exits of 5 s
        // at most); a machine loaded by the cluster and the other tests needs
        // room beyond them.
        const testing::CProcessResult result =
            testing::RunProcess({VXMETRICS_FORK_PROGRAM, url, c.mode}, {"ASAN_OPTIONS=detect_leaks=0"}, 120);
        ASSERT_EQ(result.status, 0) << result.err;
        if (c.childConnects) {
            std::string lines;
            for (std::size_t i = 0; i < c.children.size(); ++i) {
                lines += "child sent=1 delivered=1 event=\n";
            }
            EXPECT_EQ(result.out.substr(0, lines.size()), lines) << result.out;
        } else {
            EXPECT_TRUE(Contains(result.out, "child sent=1 delivered=0 event=the AMQP client cannot use TLS in this "
                                             "process, a fork of one where a TLS client was running (a lock of the "
                                             "TLS library may be held for good): metrics for " +
                                                 messaging::ParseTransportUrl(url).masked + " are stored in the spool " +
                                                 spool.path + " for vxmetrics-relay\n"))
                << result.out;
        }
        const std::size_t parentAt = result.out.find("parent sent=");
        ASSERT_NE(parentAt, std::string::npos) << result.out;
        EXPECT_TRUE(Contains(result.out.substr(parentAt), " delivered=1 event=\n")) << result.out;
        const std::string mode = c.mode;
        const std::size_t parentSent =
            mode == "threads" ? std::stoul(result.out.substr(parentAt + 12)) : mode == "running" ? 3 : 1;
        const std::size_t arriving = parentSent + (c.childConnects ? c.children.size() : 0);
        std::multiset<int> children;
        std::set<int> parents;
        std::size_t received = 0;
        for (const CAmqpMessage& message : consumer.WaitForCount(arriving, arrivalTimeout)) {
            const int sequence = SequenceOf(message.body);
            ++received;
            if (mode == "unused" ? sequence == 1 : sequence >= 10 && sequence < 1000) {
                children.insert(sequence);
            } else {
                parents.insert(sequence);
            }
        }
        EXPECT_EQ(received, arriving) << result.out;
        EXPECT_EQ(parents.size(), parentSent);
        EXPECT_EQ(children, c.childConnects ? c.children : std::multiset<int>{});
        std::multiset<int> spooled;
        for (const std::string& document : SpooledDocuments(spool.path)) {
            spooled.insert(SequenceOf(document));
        }
        EXPECT_EQ(spooled, c.childConnects ? std::multiset<int>{} : c.children);
    }
    Cluster().DeleteQueue(metricsQueue);
}

// Last: the cluster is stopped and started again, which takes a while.
TEST(AmqpTransport, WithTheWholeClusterDownEveryMetricIsInTheSpoolAtExit)
{
    constexpr int count = 25;
    testing::CTempFolder spool;
    std::vector<std::string> expected;
    for (int sequence = 0; sequence < count; ++sequence) {
        expected.push_back(RenderedDocument(NumberedMetric(sequence, u"exit-child")));
    }
    std::sort(expected.begin(), expected.end());

    Cluster().StopAll();
    const auto started = std::chrono::steady_clock::now();
    const testing::CProcessResult result = testing::RunProcess(
        {VXMETRICS_EXIT_CHILD, Cluster().Url(), spool.path, std::to_string(count)}, {"QBUS_LOG=stderr"}, 60);
    const auto elapsed = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - started);
    Cluster().StartAll();
    std::cout << "[ timing   ] exit with the cluster down: " << elapsed.count() << " ms (exit_flush_ms 500)"
              << std::endl;

    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_LT(elapsed, milliseconds(4000));
    EXPECT_EQ(result.out, "handedOver=25 delivered=0 spooled=25 failed=0 pending=0\n") << result.err;
    EXPECT_EQ(SpooledDocuments(spool.path), expected);
    const std::string masked = messaging::ParseTransportUrl(Cluster().Url()).masked;
    EXPECT_TRUE(Contains(result.err, "vxmetrics: connection refused: cannot connect to " + masked)) << result.err;
    EXPECT_FALSE(Contains(result.err, Cluster().Password())) << result.err;
}

} // namespace
} // namespace qel
