// The MQTT transport against real mosquitto brokers on 127.0.0.1: what
// arrives, across a broker restart, with a broker that is down at exit, with
// refused credentials, and over TLS.
#include "messaging/transport/transport.h"
#include "messaging/interface/transportregistry.h"
#include "mqtt/numbered_metrics.h"
#include "mqtt/subscriber.h"
#include "support/delivery_checks.h"
#include "support/fork_safety.h"
#include "support/mosquitto_broker.h"
#include "support/process.h"
#include "support/silent_listener.h"
#include "support/spool_contents.h"
#include "support/temp_folder.h"
#include "support/thread_wakeups.h"
#include "textconversion.h"

#include <qel/messaging.h>
#include <qel/vxmetricsw.h>

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <functional>
#include <mutex>
#include <optional>
#include <condition_variable>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#ifndef VXMETRICS_MQTT_FORK_PROGRAM
#error "VXMETRICS_MQTT_FORK_PROGRAM must name the fork program"
#endif
#ifndef VXMETRICS_EXIT_CHILD
#error "VXMETRICS_EXIT_CHILD must name the exit child program"
#endif

namespace qel {
namespace {

using testing::CMosquittoBroker;
using testing::CMqttSubscriber;
using testing::CReceivedMessage;
using testing::CTempFolder;
using testing::NumberedMetric;
using testing::SequenceOf;

using testing::CEventLog;
using testing::CStatsDelta;
using testing::CTransportInUse;
using testing::RenderedDocument;

using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string metricsTopic = "QEL/MFG/BACKEND/METRICS/MSG";
constexpr milliseconds arrivalTimeout{20000};

std::vector<std::string> SpooledDocuments(const std::string& spool)
{
    return testing::WaitingDocuments(spool + "/" + metricsTopic);
}

// Sends metrics until one fails (the refusal is known only once the broker
// answered), and returns its reason; empty if none failed in time.
std::u16string FirstFailure(const std::u16string& system)
{
    const auto deadline = std::chrono::steady_clock::now() + seconds(15);
    for (int sequence = 0; std::chrono::steady_clock::now() < deadline; ++sequence) {
        CVXMetricsw metric = NumberedMetric(sequence, system);
        metric.SetUseExceptions(false);
        const SendMetricsResultw result = metric.SendMetricsValue();
        if (!result.succeeded) {
            return result.errorMessage;
        }
        std::this_thread::sleep_for(milliseconds(20));
    }
    return std::u16string();
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

bool Contains(const std::u16string& text, const std::string& part)
{
    return platform::Utf16ToUtf8(text).find(part) != std::string::npos;
}

TEST(MqttTransport, DeliversEachMetricToItsTopicWithTheExactPayload)
{
    CMosquittoBroker broker;
    broker.Start();
    CMqttSubscriber subscriber(broker.PahoUri(), metricsTopic);
    // Text beyond ASCII, one character outside the basic plane included.
    const CVXMetricsw metric = NumberedMetric(1, u"Z\u00fcrich-\u2713-\U0001D11E");
    const std::string expected = RenderedDocument(metric);
    ASSERT_NE(expected.find("Z\xc3\xbcrich-\xe2\x9c\x93-\xf0\x9d\x84\x9e"), std::string::npos);
    const CStatsDelta stats;

    const int levels[] = {0, 1, 2};
    std::set<std::string> ids; // one send each: a new id each, though the payload is the same
    for (const int qos : levels) {
        SCOPED_TRACE("qos=" + std::to_string(qos));
        const CTransportInUse transport(broker.Url() + "?qos=" + std::to_string(qos));
        ASSERT_TRUE(metric.SendMetricsValue().succeeded);
        const std::vector<CReceivedMessage> received =
            subscriber.WaitForCount(static_cast<std::size_t>(qos) + 1, arrivalTimeout);
        ASSERT_EQ(received.size(), static_cast<std::size_t>(qos) + 1);
        EXPECT_EQ(received.back().topic, metricsTopic);
        EXPECT_EQ(received.back().payload, expected);
        EXPECT_EQ(received.back().responseTopic, "");
        EXPECT_TRUE(testing::IsMadeMessageId(received.back().messageId)) << received.back().messageId;
        EXPECT_TRUE(ids.insert(received.back().messageId).second) << received.back().messageId;
        EXPECT_TRUE(messaging::Flush(seconds(10)));
    }
    EXPECT_EQ(stats.Now().delivered, 3u);
    EXPECT_EQ(stats.Now().failed, 0u);
    EXPECT_EQ(stats.Now().pending, 0u);
}

TEST(MqttTransport, AnIpv6AddressInBracketsConnects)
{
    if (!testing::HasIpv6Loopback()) {
        GTEST_SKIP() << "this machine has no IPv6 loopback (::1)";
    }
    CMosquittoBroker broker;
    broker.ListenOnIpv6Loopback();
    broker.Start();
    CMqttSubscriber subscriber(broker.PahoUri(), metricsTopic);
    const CStatsDelta stats;

    const CTransportInUse transport(broker.Ipv6Url());
    ASSERT_TRUE(NumberedMetric(7).SendMetricsValue().succeeded);
    EXPECT_TRUE(messaging::Flush(seconds(10))) << messaging::GetLastDeliveryError();
    const std::vector<CReceivedMessage> received = subscriber.WaitForCount(1, arrivalTimeout);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(SequenceOf(received[0].payload), 7);
    EXPECT_EQ(stats.Now().delivered, 1u);
}

TEST(MqttTransport, ReplyAddressTravelsAsTheResponseTopic)
{
    CMosquittoBroker broker;
    broker.Start();
    CMqttSubscriber subscriber(broker.PahoUri(), "vxmetrics/tests/#");
    const std::shared_ptr<messaging::CTransport> transport = messaging::MakeTransport(broker.Url());

    transport->Send(messaging::SentMessage{u"vxmetrics/tests/one", u"vxmetrics/replies/\u00e9", u"first \u2713"});
    // One handed over with an id (the relay's, from its spool) keeps it.
    transport->Send(messaging::SentMessage{u"vxmetrics/tests/two", u"", u"second", "given-id-7"});
    // Addresses that cannot be topics, and ids that cannot travel, are
    // refused at once, not lost later.
    for (const std::string& id : {std::string("with space"), std::string("tab\t"), std::string(256, 'x'),
                                  std::string("\xc3\xa9")}) {
        EXPECT_THROW(transport->Send(messaging::SentMessage{u"vxmetrics/tests/x", u"", u"b", id}),
                     std::invalid_argument)
            << id;
    }
    for (const messaging::SentMessage& bad :
         {messaging::SentMessage{u"vxmetrics/+/x", u"", u"b"}, messaging::SentMessage{u"", u"", u"b"},
          messaging::SentMessage{u"vxmetrics/tests/x", u"reply/#", u"b"},
          messaging::SentMessage{u"vxmetrics/\xd800", u"", u"b"}}) {
        EXPECT_THROW(transport->Send(bad), std::invalid_argument);
    }
    ASSERT_TRUE(transport->Flush(seconds(10)));

    const std::vector<CReceivedMessage> received = subscriber.WaitForCount(2, arrivalTimeout);
    ASSERT_EQ(received.size(), 2u);
    std::vector<std::vector<std::string>> seen;
    for (const CReceivedMessage& message : received) {
        const bool madeId = testing::IsMadeMessageId(message.messageId);
        seen.push_back({message.topic, message.payload, message.responseTopic, madeId ? "made" : message.messageId});
    }
    std::sort(seen.begin(), seen.end());
    const std::vector<std::vector<std::string>> expected = {
        {"vxmetrics/tests/one", "first \xe2\x9c\x93", "vxmetrics/replies/\xc3\xa9", "made"},
        {"vxmetrics/tests/two", "second", "", "given-id-7"},
    };
    EXPECT_EQ(seen, expected);
    EXPECT_TRUE(transport->Shutdown(seconds(2)));
}

TEST(MqttTransport, FirstConnectIsRetriedUntilTheBrokerIsThere)
{
    CMosquittoBroker broker;
    broker.Start();
    CMqttSubscriber subscriber(broker.PahoUri(), metricsTopic); // its session outlives the restart
    broker.Stop();

    const CTransportInUse transport(broker.Url());
    for (int sequence = 0; sequence < 3; ++sequence) {
        ASSERT_TRUE(NumberedMetric(sequence).SendMetricsValue().succeeded);
    }
    EXPECT_FALSE(messaging::Flush(milliseconds(300)));
    broker.Start();
    EXPECT_TRUE(messaging::Flush(seconds(30)));
    const std::vector<CReceivedMessage> received = subscriber.WaitForCount(3, arrivalTimeout);
    std::set<int> sequences;
    for (const CReceivedMessage& message : received) {
        sequences.insert(SequenceOf(message.payload));
    }
    EXPECT_EQ(sequences, (std::set<int>{0, 1, 2}));
}

TEST(MqttTransport, MetricsFromOneThreadArriveInTheOrderSent)
{
    // Messages are handed to Paho both by the worker and from Paho's own
    // acknowledgements; with a healthy broker they must still go in order.
    constexpr int total = 5000;
    CMosquittoBroker broker;
    broker.Start();
    CMqttSubscriber subscriber(broker.PahoUri(), metricsTopic);
    const CTransportInUse transport(broker.Url() + "?qos=1");
    for (int sequence = 0; sequence < total; ++sequence) {
        NumberedMetric(sequence).SendMetricsValue();
    }
    const std::vector<CReceivedMessage> received = subscriber.WaitForCount(total, seconds(60));
    ASSERT_EQ(received.size(), static_cast<std::size_t>(total));
    std::vector<int> outOfOrder;
    for (int i = 0; i < total && outOfOrder.size() < 20; ++i) {
        if (SequenceOf(received[static_cast<std::size_t>(i)].payload) != i) {
            outOfOrder.push_back(i);
        }
    }
    EXPECT_TRUE(outOfOrder.empty()) << "first places out of order: " << ::testing::PrintToString(outOfOrder);
    EXPECT_TRUE(messaging::Flush(seconds(10)));
}

// Once a send is delivered, an idle connection leaves the library's threads
// asleep: they wake for work, for a shutdown and for the protocol's own
// timers (a keep-alive ping a minute after the last packet here), never to
// look around. Counted over 3 s from the kernel's context switches of each
// thread; the shutdown still wakes them at once.
TEST(MqttTransport, AnIdleConnectionLeavesTheThreadsAsleep)
{
    CMosquittoBroker broker;
    broker.Start();
    messaging::UseTransport(broker.Url() + "?keepalive=60");
    ASSERT_TRUE(NumberedMetric(1).SendMetricsValue().succeeded);
    ASSERT_TRUE(messaging::Flush(seconds(10)));
    std::this_thread::sleep_for(milliseconds(200)); // back in their waits
    const auto before = testing::ThreadSwitches();
    std::this_thread::sleep_for(seconds(3));
    const auto after = testing::ThreadSwitches();
    EXPECT_EQ(testing::ThreadsNamed(after, "vx-mqtt"), 1u);
    EXPECT_EQ(testing::ThreadsNamed(after, "vx-delivery"), 1u);
    EXPECT_LE(testing::SwitchesSince(before, after, "vx-mqtt") + testing::SwitchesSince(before, after, "vx-delivery"),
              1u);
    const auto stopping = std::chrono::steady_clock::now();
    messaging::UseTransport("memory:");
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, seconds(5));
    EXPECT_EQ(testing::ThreadsNamed(testing::ThreadSwitches(), "vx-mqtt"), 0u);
}

// Sends that come one at a time, close together (20,000 a second), find the
// worker asleep or about to look again by itself, and the client's
// confirmations taking the queue: every metric still arrives, in order.
TEST(MqttTransport, MetricsSentOneAtATimeArriveInTheOrderSent)
{
    constexpr int total = 2000;
    CMosquittoBroker broker;
    broker.Start();
    CMqttSubscriber subscriber(broker.PahoUri(), metricsTopic);
    const CTransportInUse transport(broker.Url() + "?qos=1");
    auto next = std::chrono::steady_clock::now();
    for (int sequence = 0; sequence < total; ++sequence) {
        next += std::chrono::microseconds(50);
        while (std::chrono::steady_clock::now() < next) {
        }
        ASSERT_TRUE(NumberedMetric(sequence).SendMetricsValue().succeeded);
    }
    const std::vector<CReceivedMessage> received = subscriber.WaitForCount(total, seconds(60));
    ASSERT_EQ(received.size(), static_cast<std::size_t>(total));
    for (int i = 0; i < total; ++i) {
        ASSERT_EQ(SequenceOf(received[static_cast<std::size_t>(i)].payload), i);
    }
    EXPECT_TRUE(messaging::Flush(seconds(10)));
}

TEST(MqttThreads, ManyThreadsOnOneTransportDeliverEverythingEachInItsOrder)
{
    // Senders queue side by side while the worker and Paho's thread take
    // the queue: nothing may be lost or repeated, and each thread's metrics
    // keep their order. Twice, the second time once all of the first was
    // acknowledged and the transport had gone quiet. A metric's number is
    // its thread's, times perThread, plus its place in that thread's order.
    constexpr int threads = 8;
    constexpr int perRound = 750;
    constexpr int perThread = 2 * perRound;
    constexpr int total = threads * perThread;
    CMosquittoBroker broker;
    broker.Start();
    CMqttSubscriber subscriber(broker.PahoUri(), metricsTopic);
    const CStatsDelta stats;
    const CTransportInUse transport(broker.Url() + "?qos=1&max_buffered=" + std::to_string(total));

    std::vector<std::string> failures(threads);
    for (int round = 0; round < 2; ++round) {
        std::vector<std::thread> senders;
        for (int thread = 0; thread < threads; ++thread) {
            senders.emplace_back([thread, round, &failures] {
                try {
                    for (int place = round * perRound; place < (round + 1) * perRound; ++place) {
                        NumberedMetric(thread * perThread + place).SendMetricsValue();
                    }
                } catch (const std::exception& e) {
                    failures[static_cast<std::size_t>(thread)] = e.what();
                }
            });
        }
        for (std::thread& sender : senders) {
            sender.join();
        }
        EXPECT_TRUE(messaging::Flush(seconds(20))) << "round " << round;
    }
    for (const std::string& failure : failures) {
        EXPECT_EQ(failure, "");
    }

    const std::vector<CReceivedMessage> received = subscriber.WaitForCount(total, seconds(60));
    EXPECT_EQ(received.size(), static_cast<std::size_t>(total));
    std::vector<int> next(threads, 0); // the place each thread's next metric must have
    std::vector<std::string> wrong;
    for (const CReceivedMessage& message : received) {
        const int sequence = SequenceOf(message.payload);
        const int thread = sequence / perThread;
        if (sequence < 0 || thread >= threads || sequence % perThread != next[static_cast<std::size_t>(thread)]) {
            if (wrong.size() < 20) {
                wrong.push_back(std::to_string(sequence));
            }
            continue;
        }
        ++next[static_cast<std::size_t>(thread)];
    }
    EXPECT_TRUE(wrong.empty()) << "out of order, repeated or unknown: " << ::testing::PrintToString(wrong);
    EXPECT_EQ(next, std::vector<int>(threads, perThread));
    std::vector<std::pair<std::string, std::string>> arrived;
    for (const CReceivedMessage& message : received) {
        arrived.emplace_back(message.payload, message.messageId);
    }
    EXPECT_EQ(testing::IdProblems(arrived), "");
    const messaging::MessagingStats now = stats.Now();
    EXPECT_EQ(now.handedOver, static_cast<std::uint64_t>(total));
    EXPECT_EQ(now.delivered, static_cast<std::uint64_t>(total));
    EXPECT_EQ(now.failed, 0u);
    EXPECT_EQ(now.pending, 0u);
}

TEST(MqttTransport, EveryMetricSurvivesABrokerRestart)
{
    constexpr int total = 10000;
    constexpr int stopAfter = 3000;
    constexpr int resumeAfter = 7000;
    const auto started = std::chrono::steady_clock::now();
    // Every wait below takes from one budget, so the test ends by itself.
    const auto deadline = started + seconds(60);
    const auto left = [deadline] {
        const auto now = std::chrono::steady_clock::now();
        return now < deadline ? std::chrono::duration_cast<milliseconds>(deadline - now) : milliseconds(0);
    };

    CMosquittoBroker broker;
    broker.Start();
    CMqttSubscriber subscriber(broker.PahoUri(), metricsTopic);
    const CStatsDelta stats;
    const CTransportInUse transport(broker.Url() + "?qos=1");

    int refused = 0;
    std::string firstRefusal;
    const auto send = [&](int from, int to) {
        for (int sequence = from; sequence < to; ++sequence) {
            try {
                NumberedMetric(sequence).SendMetricsValue();
            } catch (const std::exception& e) {
                if (refused++ == 0) {
                    firstRefusal = e.what();
                }
            }
        }
    };
    send(0, stopAfter);
    // Stopped while messages are on their way, not after they all arrived.
    subscriber.WaitForCount(stopAfter / 2, left());
    broker.Stop();
    const auto stopped = std::chrono::steady_clock::now();
    send(stopAfter, resumeAfter);
    std::this_thread::sleep_until(stopped + seconds(1));
    broker.Start();
    send(resumeAfter, total);
    EXPECT_EQ(refused, 0) << firstRefusal;

    std::vector<bool> seen(total, false);
    int missing = total;
    const auto countNew = [&](const std::vector<CReceivedMessage>& all, std::size_t& checked) {
        for (; checked < all.size(); ++checked) {
            const int sequence = SequenceOf(all[checked].payload);
            if (sequence >= 0 && sequence < total && !seen[static_cast<std::size_t>(sequence)]) {
                seen[static_cast<std::size_t>(sequence)] = true;
                --missing;
            }
        }
        return missing == 0;
    };
    std::size_t checked = 0;
    const std::vector<CReceivedMessage> received = subscriber.WaitUntil(
        [&](const std::vector<CReceivedMessage>& all) { return countNew(all, checked); }, left());
    countNew(received, checked);
    std::vector<int> lost;
    for (int sequence = 0; sequence < total && lost.size() < 20; ++sequence) {
        if (!seen[static_cast<std::size_t>(sequence)]) {
            lost.push_back(sequence);
        }
    }
    EXPECT_EQ(missing, 0) << "first missing: " << ::testing::PrintToString(lost);
    EXPECT_TRUE(messaging::Flush(left()));
    // Each metric has an id of its own, and a repeat the id of its first copy.
    std::vector<std::pair<std::string, std::string>> arrived;
    for (const CReceivedMessage& message : received) {
        arrived.emplace_back(message.payload, message.messageId);
    }
    std::size_t repeats = 0;
    EXPECT_EQ(testing::IdProblems(arrived, &repeats), "");

    const messaging::MessagingStats now = stats.Now();
    EXPECT_EQ(now.handedOver, static_cast<std::uint64_t>(total));
    EXPECT_EQ(now.delivered, static_cast<std::uint64_t>(total));
    EXPECT_EQ(now.failed, 0u);
    EXPECT_EQ(now.pending, 0u);
    EXPECT_GE(now.reconnects, 1u);
    const auto elapsed = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - started);
    std::cout << "[ timing   ] " << total << " metrics across a restart: " << elapsed.count() << " ms, "
              << received.size() << " received (" << repeats << " repeats, each with its first copy's id)"
              << std::endl;
}

TEST(MqttTransport, WhatIsUnacknowledgedAtExitIsSpooledWithinTheBound)
{
    constexpr int count = 25;
    constexpr milliseconds exitFlush{500};
    constexpr milliseconds slack{3500};
    CTempFolder spool;
    const int port = testing::FreeLoopbackPort(); // nothing listens there

    std::vector<std::string> expected;
    for (int sequence = 0; sequence < count; ++sequence) {
        expected.push_back(RenderedDocument(NumberedMetric(sequence, u"exit-child")));
    }
    std::sort(expected.begin(), expected.end());

    const auto started = std::chrono::steady_clock::now();
    const testing::CProcessResult result =
        testing::RunProcess({VXMETRICS_EXIT_CHILD, "mqtt://127.0.0.1:" + std::to_string(port), spool.path, std::to_string(count)}, {},
                            30);
    const auto elapsed = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - started);
    std::cout << "[ timing   ] exit with the broker down: " << elapsed.count() << " ms (exit_flush_ms "
              << exitFlush.count() << ")" << std::endl;

    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_LT(elapsed, exitFlush + slack);
    EXPECT_EQ(result.out, "handedOver=25 delivered=0 spooled=25 failed=0 pending=0\n") << result.err;
    EXPECT_EQ(SpooledDocuments(spool.path), expected);
}

// A shutdown that comes while the connection is being made, at whichever
// stage, ends at once and takes no lock twice: against the broker, and
// against a host that takes the connection and never answers.
TEST(MqttTransport, AShutdownThatMeetsAConnectEndsAtOnce)
{
    CMosquittoBroker broker;
    broker.Start();
    const testing::CSilentListener silent;
    CTempFolder spool;
    for (const std::string& url : {broker.Url(), "mqtt://127.0.0.1:" + std::to_string(silent.Port())}) {
        SCOPED_TRACE(url);
        EXPECT_EQ(testing::RaceShutdownsAgainstConnects(url + "?spool=" + spool.path, 100), 0);
    }
}

TEST(MqttTransport, TheExitSpoolTakesItsLimitsFromTheUrlAndEventsGoToStandardError)
{
    CTempFolder spool;
    const int port = testing::FreeLoopbackPort();
    const testing::CProcessResult result = testing::RunProcess(
        {VXMETRICS_EXIT_CHILD, "mqtt://127.0.0.1:" + std::to_string(port), spool.path, "5", "spool_max_files=3&spool_fsync=1"},
        {"QBUS_LOG=stderr"}, 30);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "handedOver=5 delivered=0 spooled=3 failed=2 pending=0\n") << result.err;
    EXPECT_EQ(SpooledDocuments(spool.path).size(), 3u);
    const std::string url = "mqtt://127.0.0.1:" + std::to_string(port) + "?exit_flush_ms=500&spool=" + spool.path +
                            "&spool_max_files=3&spool_fsync=1";
    EXPECT_TRUE(Contains(result.err, "vxmetrics: connection refused: cannot connect to " + url +
                                         ": TCP/TLS connect failure\n"))
        << result.err;
    EXPECT_TRUE(Contains(result.err, "vxmetrics: spooled at exit: 3 messages not yet delivered to " + url +
                                         " were stored in the spool " + spool.path + " for vxmetrics-relay\n"))
        << result.err;
    EXPECT_TRUE(Contains(result.err, "vxmetrics: failed: 2 messages not yet delivered to " + url +
                                         " could not be stored either: cannot store the message in the spool folder " +
                                         spool.path + ": the spool is full (3 files"))
        << result.err;
    EXPECT_THROW(messaging::MakeTransport("mqtt://127.0.0.1:1?spool_fsync=2"), std::invalid_argument);
    EXPECT_THROW(messaging::MakeTransport("mqtt://127.0.0.1:1?spool_max_files=x"), std::invalid_argument);
}

TEST(MqttTransport, FullBufferRefusesSendsAndShutdownSpoolsTheRest)
{
    CTempFolder spool;
    const std::string url =
        "mqtt://127.0.0.1:" + std::to_string(testing::FreeLoopbackPort()) + "?max_buffered=3&spool=" + spool.path;
    const CStatsDelta stats;
    std::vector<std::string> expected;
    for (int sequence = 0; sequence < 3; ++sequence) {
        expected.push_back(RenderedDocument(NumberedMetric(sequence)));
    }
    std::sort(expected.begin(), expected.end());
    {
        const CTransportInUse transport(url);
        for (int sequence = 0; sequence < 3; ++sequence) {
            ASSERT_TRUE(NumberedMetric(sequence).SendMetricsValue().succeeded);
        }
        try {
            NumberedMetric(3).SendMetricsValue();
            ADD_FAILURE() << "a fourth metric found room";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "MQTT send buffer full (3 messages waiting for " + url + ")");
        }
        EXPECT_EQ(stats.Now().pending, 3u);
    }
    EXPECT_EQ(SpooledDocuments(spool.path), expected);
    const messaging::MessagingStats now = stats.Now();
    EXPECT_EQ(now.spooled, 3u);
    EXPECT_EQ(now.failed, 1u); // the refused fourth
    EXPECT_EQ(now.pending, 0u);
}

TEST(MqttTransport, AMessageTheBrokerRefusesForGoodIsFinalAndTheRestFlow)
{
    constexpr int count = 2000;
    struct Case {
        std::string configuration;
        std::string reason;
    };
    const Case cases[] = {
        // The broker takes the message and answers that it will not carry it.
        {"message_size_limit 4000", "Packet too large, reason code 149"},
        // The broker names its maximum packet size when it takes the
        // connection, and the client never sends what is larger.
        {"max_packet_size 4000", "larger than the broker's maximum packet size"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.configuration);
        CMosquittoBroker broker;
        broker.SetExtraConfiguration(c.configuration);
        broker.Start();
        CMqttSubscriber subscriber(broker.PahoUri(), metricsTopic);
        CEventLog events;
        messaging::Flush(milliseconds(0)); // what earlier cases lost is told
        const CStatsDelta stats;
        {
            const CTransportInUse transport(broker.Url());
            // Larger than the broker takes, and first in line.
            ASSERT_TRUE(NumberedMetric(-1, std::u16string(5000, u'x')).SendMetricsValue().succeeded);
            for (int sequence = 0; sequence < count; ++sequence) {
                ASSERT_TRUE(NumberedMetric(sequence).SendMetricsValue().succeeded);
            }
            // Everything is done with, and one was lost: false, and said
            // why; the next flush answers for what came since.
            EXPECT_FALSE(messaging::Flush(seconds(20)));
            EXPECT_TRUE(Contains(messaging::GetLastDeliveryError(), c.reason)) << messaging::GetLastDeliveryError();
            EXPECT_TRUE(messaging::Flush(seconds(20)));
            // Kept per thread: another thread's flush learns of it all the
            // same.
            std::thread([] { EXPECT_FALSE(messaging::Flush(seconds(20))); }).join();
        }
        EXPECT_EQ(subscriber.WaitForCount(count, arrivalTimeout).size(), static_cast<std::size_t>(count));
        const messaging::MessagingStats now = stats.Now();
        EXPECT_EQ(now.delivered, static_cast<std::uint64_t>(count));
        EXPECT_EQ(now.failed, 1u);
        EXPECT_EQ(now.pending, 0u);
        const std::optional<messaging::DeliveryEvent> refused =
            events.Take(messaging::DeliveryEventKind::messageRefused);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->messages, 1u);
        EXPECT_EQ(refused->text, "the broker at " + broker.Url() + " refused a message to " + metricsTopic +
                                     " for good (" + c.reason + "); it is counted as failed");
        EXPECT_EQ(messaging::GetLastDeliveryError(), refused->text);
#if defined(VXMETRICS_SEND_PATH)
        // The tool says so, and fails.
        CTempFolder spool;
        std::vector<std::string> arguments = {VXMETRICS_SEND_PATH, "--domain", "DATABASE", "--system", "orders",
                                              "--instance", "db1", "--context", "rows", "--group-contact", "dba",
                                              "--value", "1", "--transport", broker.Url() + "?spool=" + spool.path};
        for (int i = 0; i < 20; ++i) { // larger than the broker takes
            arguments.insert(arguments.end(), {"--pair", "P" + std::to_string(i) + "=" + std::string(250, 'x')});
        }
        const testing::CProcessResult sent = testing::RunProcess(arguments);
        EXPECT_EQ(sent.status, 3) << sent.err;
        EXPECT_TRUE(Contains(sent.err, "vxmetrics-send: the metric was not delivered: the broker at " + broker.Url()))
            << sent.err;
        EXPECT_TRUE(Contains(sent.err, " refused a message to " + metricsTopic + " for good (" + c.reason)) << sent.err;
        EXPECT_TRUE(SpooledDocuments(spool.path).empty());
#endif
    }
}

// Addresses MQTT cannot name are refused when sent, with the reason, and
// take nothing else with them.
TEST(MqttTransport, AnAddressThatCannotBeATopicIsRefusedAtTheSend)
{
    CMosquittoBroker broker;
    broker.Start();
    CMqttSubscriber subscriber(broker.PahoUri(), metricsTopic);
    const std::shared_ptr<messaging::CTransport> transport = messaging::MakeTransport(broker.Url() + "?spool=");
    struct Case {
        std::u16string destination;
        std::u16string replyAddress;
        std::string why;
    };
    const Case cases[] = {
        {u"", u"", "destination \"\" cannot be an MQTT topic: it is empty"},
        {u"QEL/+/MSG", u"", "destination \"QEL/+/MSG\" cannot be an MQTT topic: it holds a wildcard (+ or #)"},
        {u"QEL/#", u"", "destination \"QEL/#\" cannot be an MQTT topic: it holds a wildcard (+ or #)"},
        {std::u16string(u"QEL\0MSG", 7), u"", "destination \"QEL\\x00MSG\" cannot be an MQTT topic: it holds a NUL"},
        {u"QEL/\xD800", u"", "cannot be an MQTT topic: it is not valid UTF-16"},
        {u"QEL/\x0001/MSG", u"",
         "destination \"QEL/\\x01/MSG\" cannot be an MQTT topic: it holds a control character or a non-character"},
        {u"QEL/\xFFFF", u"", "cannot be an MQTT topic: it holds a control character or a non-character"},
        {std::u16string(u"QEL/MFG/BACKEND/METRICS/MSG"), u"REPLY/#", "reply address \"REPLY/#\" cannot be an MQTT topic: it holds a wildcard"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        messaging::SentMessage message;
        message.destination = c.destination;
        message.replyAddress = c.replyAddress;
        message.contents = u"<refused/>";
        try {
            transport->Send(message);
            ADD_FAILURE() << "sent";
        } catch (const std::invalid_argument& refused) {
            EXPECT_TRUE(Contains(refused.what(), c.why)) << refused.what();
        }
    }
    messaging::SentMessage good;
    good.destination = std::u16string(u"QEL/MFG/BACKEND/METRICS/MSG");
    good.contents = u"<after/>";
    transport->Send(good);
    EXPECT_TRUE(transport->Flush(seconds(10)));
    const std::vector<CReceivedMessage> received = subscriber.WaitForCount(1, arrivalTimeout);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].payload, "<after/>");
    EXPECT_TRUE(transport->Shutdown(seconds(5)));
}

TEST(MqttTransport, DeliveryEventsTellWhatHappensAfterHandOver)
{
    CMosquittoBroker broker; // not started yet
    CTempFolder spool;
    CEventLog events;
    const std::string url = broker.Url() + "?exit_flush_ms=200&spool=" + spool.path;
    {
        const CTransportInUse transport(url);
        ASSERT_TRUE(NumberedMetric(0).SendMetricsValue().succeeded);
        const auto refused = events.Take(messaging::DeliveryEventKind::connectionRefused);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->text, "cannot connect to " + url + ": TCP/TLS connect failure");
        EXPECT_EQ(messaging::GetLastDeliveryError(), refused->text);

        broker.Start();
        ASSERT_TRUE(messaging::Flush(seconds(20)));
        broker.Stop();
        const auto lost = events.Take(messaging::DeliveryEventKind::connectionLost);
        ASSERT_TRUE(lost);
        EXPECT_EQ(lost->text, "the connection to " + url + " was lost; 0 messages wait for it to come back");
        broker.Start();
        const auto back = events.Take(messaging::DeliveryEventKind::reconnected);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->text, "connected to " + url + " again");
        EXPECT_EQ(messaging::GetLastDeliveryError(), lost->text) << "a reconnect is no failure";

        broker.Stop();
        events.Take(messaging::DeliveryEventKind::connectionLost);
        ASSERT_TRUE(NumberedMetric(1).SendMetricsValue().succeeded);
        ASSERT_TRUE(NumberedMetric(2).SendMetricsValue().succeeded);
    } // shut down with the broker gone: both go to the spool
    const auto spooled = events.Take(messaging::DeliveryEventKind::spooledAtExit);
    ASSERT_TRUE(spooled);
    EXPECT_EQ(spooled->messages, 2u);
    EXPECT_EQ(spooled->text, "2 messages not yet delivered to " + url + " were stored in the spool " + spool.path +
                                 " for vxmetrics-relay");

    {
        const CTransportInUse transport(broker.Url() + "?exit_flush_ms=0&spool=");
        ASSERT_TRUE(NumberedMetric(3).SendMetricsValue().succeeded);
    }
    const auto failed = events.Take(messaging::DeliveryEventKind::failed);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->messages, 1u);
    EXPECT_EQ(failed->text, "1 messages not yet delivered to " + broker.Url() +
                                "?exit_flush_ms=0&spool= could not be stored either: there is no spool to keep them "
                                "in (spool= is empty)");
    EXPECT_EQ(messaging::GetLastDeliveryError(), failed->text);
}

TEST(MqttTransport, AForkedChildSendsThroughATransportOfItsOwn)
{
    CMosquittoBroker broker;
    broker.Start();
    CMqttSubscriber subscriber(broker.PahoUri(), metricsTopic);
    CTempFolder spool;
    // Chosen before the fork, first used after it, as a server that forks
    // its workers does.
    const testing::CProcessResult result =
        testing::RunProcess({VXMETRICS_MQTT_FORK_PROGRAM, broker.Url() + "?spool=" + spool.path, "unused"},
                            {"ASAN_OPTIONS=detect_leaks=0"}, 60);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "child sent=1 delivered=1 event=\nparent sent=1 delivered=1 event=\n");
    subscriber.WaitForCount(2, arrivalTimeout);
    std::this_thread::sleep_for(milliseconds(300)); // a duplicate would be here by now
    std::multiset<int> numbers;
    for (const CReceivedMessage& message : subscriber.WaitForCount(2, milliseconds(0))) {
        numbers.insert(SequenceOf(message.payload));
    }
    EXPECT_EQ(numbers, (std::multiset<int>{1, 2}));
    EXPECT_TRUE(SpooledDocuments(spool.path).empty());
}

// A child of a process whose client is running connects with a client of its
// own, also while the parent's threads send through every fork; only over
// TLS, where a lock of the TLS library may be held for good in the child,
// does it keep its metrics in the spool. The parent's go out once each, and
// the child never sends them.
TEST(MqttTransport, AChildOfARunningClientConnectsOnItsOwnUnlessTlsRan)
{
    // The parent's client threads allocate while it forks.
#if defined(VXMETRICS_TEST_FORK_WITH_THREADS_UNSAFE)
    GTEST_SKIP() << VXMETRICS_TEST_FORK_WITH_THREADS_SKIP_REASON;
#endif
    CMosquittoBroker plain;
    plain.Start();
    CMosquittoBroker tls(CMosquittoBroker::Kind::tls);
    tls.Start();
    struct CCase {
        CMosquittoBroker& broker;
        std::string options;
        const char* mode;
        bool childConnects;
        std::multiset<int> children;
    };
    const CCase cases[] = {
        {plain, "", "running", true, {10}},
        {plain, "", "threads", true, {10, 11, 12}},
        {tls, "cafile=" + tls.CaFile() + "&", "running", false, {10}},
    };
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.broker.Url() + " " + c.mode);
        CMqttSubscriber subscriber(c.broker.PahoUri(), metricsTopic,
                                   &c.broker == &tls ? tls.CaFile() : std::string());
        CTempFolder spool;
        const std::string url = c.broker.Url() + "?" + c.options + "spool=" + spool.path;
        // The leak check at the end of a process that forked while other
        // threads ran can hang in the sanitizer's own allocator lock.
        const testing::CProcessResult result =
            testing::RunProcess({VXMETRICS_MQTT_FORK_PROGRAM, url, c.mode}, {"ASAN_OPTIONS=detect_leaks=0"}, 60);
        ASSERT_EQ(result.status, 0) << result.err;
        const std::size_t childCount = c.children.size();
        if (c.childConnects) {
            std::string lines;
            for (std::size_t i = 0; i < childCount; ++i) {
                lines += "child sent=1 delivered=1 event=\n";
            }
            EXPECT_EQ(result.out.substr(0, lines.size()), lines) << result.out;
        } else {
            EXPECT_TRUE(Contains(result.out, "child sent=1 delivered=0 event=the MQTT client cannot use TLS in this "
                                             "process, a fork of one where a TLS client was running (a lock of the "
                                             "TLS library may be held for good): metrics for " +
                                                 url + " are stored in the spool " + spool.path +
                                                 " for vxmetrics-relay\n"))
                << result.out;
        }
        EXPECT_TRUE(Contains(result.out, "delivered=1 event=\n") && Contains(result.out, "\nparent sent="))
            << result.out;
        // What the parent sent, and what the children sent through clients of
        // their own, each once (no child sends the parent's).
        std::size_t parentSent = 3;
        if (std::string(c.mode) == "threads") {
            const std::size_t at = result.out.find("parent sent=");
            parentSent = std::stoul(result.out.substr(at + 12));
        }
        const std::size_t arriving = parentSent + (c.childConnects ? childCount : 0);
        subscriber.WaitForCount(arriving, arrivalTimeout);
        std::this_thread::sleep_for(milliseconds(300)); // a duplicate would be here by now
        std::multiset<int> children;
        std::set<int> parents;
        std::size_t received = 0;
        for (const CReceivedMessage& message : subscriber.WaitForCount(arriving, milliseconds(0))) {
            const int sequence = SequenceOf(message.payload);
            ++received;
            if (sequence >= 10 && sequence < 1000) {
                children.insert(sequence);
            } else {
                parents.insert(sequence);
            }
        }
        EXPECT_EQ(received, arriving);
        EXPECT_EQ(parents.size(), parentSent);
        EXPECT_EQ(children, c.childConnects ? c.children : std::multiset<int>{});
        std::multiset<int> spooled;
        for (const std::string& document : SpooledDocuments(spool.path)) {
            spooled.insert(SequenceOf(document));
        }
        EXPECT_EQ(spooled, c.childConnects ? std::multiset<int>{} : c.children);
    }
}

TEST(MqttTransport, CredentialsComeFromTheUrlOrTheEnvironment)
{
    CMosquittoBroker broker(CMosquittoBroker::Kind::password);
    broker.Start();
    CTempFolder spool; // for what the refused transports still hold when they go
    const std::string hostAndOptions = "127.0.0.1:" + std::to_string(broker.Port()) + "?spool=" + spool.path;
    const std::string wrongPassword = "Wr0ng-" + broker.Password();

    struct Case {
        std::string url;
        std::string environmentUser; // empty: QBUS_USERNAME and QBUS_PASSWORD unset
        std::string environmentPassword;
        bool accepted;
        std::string shownUrl; // how a refusal names the url
    };
    const Case cases[] = {
        {"mqtt://" + broker.User() + ":" + broker.Password() + "@" + hostAndOptions, "", "", true, ""},
        {"mqtt://" + hostAndOptions, broker.User(), broker.Password(), true, ""},
        // The url's credentials win over the environment's.
        {"mqtt://" + broker.User() + ":" + wrongPassword + "@" + hostAndOptions, broker.User(), broker.Password(),
         false, "mqtt://" + broker.User() + ":***@" + hostAndOptions},
        {"mqtt://" + hostAndOptions, broker.User(), wrongPassword, false, "mqtt://" + hostAndOptions},
        {"mqtt://" + hostAndOptions, "", "", false, "mqtt://" + hostAndOptions},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shownUrl + " user " + c.environmentUser);
        if (c.environmentUser.empty()) {
            unsetenv("QBUS_USERNAME");
            unsetenv("QBUS_PASSWORD");
        } else {
            setenv("QBUS_USERNAME", c.environmentUser.c_str(), 1);
            setenv("QBUS_PASSWORD", c.environmentPassword.c_str(), 1);
        }
        const CStatsDelta stats;
        CEventLog events;
        const CTransportInUse transport(c.url);
        if (c.accepted) {
            ASSERT_TRUE(NumberedMetric(1).SendMetricsValue().succeeded);
            EXPECT_TRUE(messaging::Flush(seconds(10)));
            EXPECT_EQ(stats.Now().delivered, 1u);
            continue;
        }
        const std::u16string failure = FirstFailure(u"refused");
        EXPECT_TRUE(Contains(failure, "the broker at " + c.shownUrl + " refused the credentials: "))
            << platform::Utf16ToUtf8(failure);
        EXPECT_FALSE(Contains(failure, wrongPassword));
        EXPECT_FALSE(Contains(failure, broker.Password()));
        const auto refused = events.Take(messaging::DeliveryEventKind::credentialsRefused);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->text, platform::Utf16ToUtf8(failure.substr(failure.find(u"the broker at "))));
        EXPECT_EQ(messaging::GetLastDeliveryError(), refused->text);
        EXPECT_FALSE(messaging::Flush(milliseconds(100)));
        EXPECT_EQ(stats.Now().delivered, 0u);
        EXPECT_GE(stats.Now().failed, 1u);
    }
    unsetenv("QBUS_USERNAME");
    unsetenv("QBUS_PASSWORD");
}

TEST(MqttTransport, TlsDeliversWithTheRightAuthorityAndNamesAWrongOne)
{
    CMosquittoBroker broker(CMosquittoBroker::Kind::tls);
    broker.Start();
    CMqttSubscriber subscriber(broker.PahoUri(), metricsTopic, broker.CaFile());
    const CVXMetricsw metric = NumberedMetric(7, u"over-tls");
    const std::string expected = RenderedDocument(metric);
    {
        const CTransportInUse transport(broker.Url() + "?cafile=" + broker.CaFile());
        ASSERT_TRUE(metric.SendMetricsValue().succeeded);
        const std::vector<CReceivedMessage> received = subscriber.WaitForCount(1, arrivalTimeout);
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(received[0].topic, metricsTopic);
        EXPECT_EQ(received[0].payload, expected);
    }
    {
        CTempFolder spool;
        const std::string url = broker.Url() + "?cafile=" + broker.WrongCaFile() + "&spool=" + spool.path;
        const CTransportInUse transport(url);
        const std::u16string failure = FirstFailure(u"untrusted");
        EXPECT_TRUE(Contains(failure, "the TLS connection to " + url + " failed: certificate verify failed"))
            << platform::Utf16ToUtf8(failure);
    }
}

TEST(MqttTransport, UrlsAreCheckedWhenTheTransportIsMade)
{
    const char* const refused[] = {
        "mqtt://127.0.0.1:1883?qos=3",
        "mqtt://127.0.0.1:1883?max_buffered=0",
        "mqtt://127.0.0.1:1883?keepalive=70000",
        "mqtt://127.0.0.1:1883?colour=blue",
        "mqtt://127.0.0.1:1883?cafile=/etc/hostname",
        "mqtts://127.0.0.1:8883?cafile=/nonexistent/ca.crt",
        "mqtts://127.0.0.1:8883?keyfile=/etc/hostname",
        "mqtt://127.0.0.1:1883/a/path",
        "mqtt:127.0.0.1",
    };
    for (const std::string url : refused) {
        try {
            messaging::MakeTransport(url);
            ADD_FAILURE() << url << " was accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find("\"" + url + "\""), std::string::npos) << e.what();
        }
    }
    // A password never shows, not even in a complaint about the url.
    try {
        messaging::MakeTransport("mqtt://someone:Secret-99@127.0.0.1:1883?colour=blue");
        ADD_FAILURE() << "an unknown option was accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()).find("Secret-99"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("someone:***@"), std::string::npos) << e.what();
    }
    // A good url makes a transport without going to the network.
    EXPECT_NE(messaging::MakeTransport("mqtts://127.0.0.1?qos=0&max_buffered=5&exit_flush_ms=0&keepalive=0"), nullptr);
}

} // namespace
} // namespace qel
