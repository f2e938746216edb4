// The delivery core against a broker client of the test's own, which records
// what it is given and reports what the test tells it to: what a real broker
// cannot be made to do on cue (lose a connection with messages in flight,
// confirm a key never handed over, refuse in a chosen order).
#include "messaging/core/deliverycore.h"

#include "support/spool_contents.h"
#include "support/temp_folder.h"
#include "textconversion.h"

#include <qel/messaging.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace qel {
namespace {

using messaging::CBrokerEvents;
using messaging::CDeliveryCore;
using messaging::CDeliverySettings;
using messaging::CWireMessage;
using messaging::RefusalKind;
using namespace std::chrono_literals;

struct CPublished {
    std::uint64_t key;
    std::string destination;
    std::string payload;
    std::string id;
};

// What the client saw, shared with the test.
struct CBroker {
    std::mutex mutex;
    std::condition_variable changed;
    CBrokerEvents* events = nullptr;
    int connects = 0;
    std::vector<CPublished> published;

    // Waits until `count` messages were published, and returns them all.
    std::vector<CPublished> WaitForPublished(std::size_t count)
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, 10s, [&] { return published.size() >= count; });
        return published;
    }
    void WaitForConnect()
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, 10s, [&] { return connects > 0; });
    }
};

class CTestClient final : public messaging::CBrokerClient {
public:
    explicit CTestClient(std::shared_ptr<CBroker> broker) : broker(std::move(broker)) {}

    void WireAddress(const std::u16string& address, const char* what, std::string& wire) const override
    {
        if (address.empty()) {
            throw std::invalid_argument(std::string(what) + " is empty");
        }
        platform::Utf16ToUtf8(address, wire);
    }
    void NameConnectionThread() const override {}
    // An attempt lasts until the stop: what comes of it, the test tells the
    // core itself.
    bool Open(const std::atomic<bool>& stopping) override
    {
        std::unique_lock<std::mutex> lock(broker->mutex);
        ++broker->connects;
        broker->changed.notify_all();
        broker->changed.wait(lock, [&] { return stopping.load(); });
        return false;
    }
    void Serve(const std::atomic<bool>&) override {}
    bool Close(bool) override { return false; }
    void Wake() override
    {
        const std::lock_guard<std::mutex> lock(broker->mutex);
        broker->changed.notify_all();
    }
    bool Publish(std::uint64_t key, const CWireMessage& message) override
    {
        const std::lock_guard<std::mutex> lock(broker->mutex);
        char id[messaging::messageIdMaxLength + 1];
        broker->published.push_back(
            {key, message.Destination(), std::string(message.Payload()), std::string(message.Id(id))});
        broker->changed.notify_all();
        return true;
    }

private:
    std::shared_ptr<CBroker> broker;
};

struct CCoreUnderTest {
    explicit CCoreUnderTest(std::size_t maxBuffered = 100, std::string spoolFolder = std::string())
    {
        CDeliverySettings settings;
        settings.protocol = "TEST";
        settings.masked = "test://broker";
        settings.maxBuffered = maxBuffered;
        settings.spoolFolder = std::move(spoolFolder);
        core = std::make_unique<CDeliveryCore>(std::move(settings), [this](CBrokerEvents& events) {
            broker->events = &events;
            return std::make_unique<CTestClient>(broker);
        });
    }
    void Send(const std::u16string& contents) { core->Send({u"a/b", u"", contents}); }

    std::shared_ptr<CBroker> broker = std::make_shared<CBroker>();
    std::unique_ptr<CDeliveryCore> core;
};

std::vector<std::string> Payloads(const std::vector<CPublished>& published, std::size_t from)
{
    std::vector<std::string> payloads;
    for (std::size_t i = from; i < published.size(); ++i) {
        payloads.push_back(published[i].payload);
    }
    return payloads;
}

TEST(DeliveryCore, AFullBufferRefusesTheSendAndSaysHowMuchWaits)
{
    CCoreUnderTest test(2);
    test.Send(u"1");
    test.Send(u"2");
    try {
        test.Send(u"3");
        ADD_FAILURE() << "a third message was taken";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "TEST send buffer full (2 messages waiting for test://broker)");
    }
    EXPECT_THROW(test.core->Send({u"", u"", u"x"}), std::invalid_argument);
    EXPECT_FALSE(test.core->Shutdown(0ms)); // no spool: both are lost, and said to be
    try {
        test.Send(u"4");
        ADD_FAILURE() << "a send after shutdown was taken";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "the TEST transport for test://broker is shut down");
    }
}

TEST(DeliveryCore, OnlyTheConfirmationOfAKeyHandedOverCounts)
{
    CCoreUnderTest test;
    const std::uint64_t deliveredBefore = messaging::GetStats().delivered;
    test.Send(u"one"); // the first send connects
    test.broker->WaitForConnect();
    test.broker->events->Connected(0);
    const std::uint64_t key = test.broker->WaitForPublished(1).at(0).key;
    test.broker->events->Confirmed(key + 1000);
    test.broker->events->Confirmed(0);
    test.broker->events->Refused(key + 1000, RefusalKind::forGood, "never");
    EXPECT_FALSE(test.core->Flush(20ms));
    test.broker->events->Confirmed(key);
    EXPECT_TRUE(test.core->Flush(5s));
    test.broker->events->Confirmed(key); // a second report of the same
    EXPECT_EQ(messaging::GetStats().delivered - deliveredBefore, 1u);
    EXPECT_TRUE(test.core->Shutdown(0ms));
}

TEST(DeliveryCore, WhatALostConnectionTookGoesAgainInTheOrderItWent)
{
    // The places, oldest first, in the order the client reports them lost.
    const std::vector<std::vector<std::size_t>> reportOrders = {{0, 1, 2, 3}, {3, 2, 1, 0}, {2, 0, 3, 1}};
    for (const std::vector<std::size_t>& order : reportOrders) {
        CCoreUnderTest test;
        for (const char16_t* contents : {u"m0", u"m1", u"m2", u"m3"}) {
            test.Send(contents);
        }
        test.broker->WaitForConnect();
        test.broker->events->Connected(0);
        const std::vector<CPublished> first = test.broker->WaitForPublished(4);
        test.broker->events->ConnectionLost();
        for (const std::size_t place : order) {
            test.broker->events->Refused(first.at(place).key, RefusalKind::lost, std::string());
        }
        test.Send(u"m4");
        test.broker->events->Connected(0);
        const std::vector<CPublished> all = test.broker->WaitForPublished(9);
        EXPECT_EQ(Payloads(all, 4), (std::vector<std::string>{"m0", "m1", "m2", "m3", "m4"}))
            << ::testing::PrintToString(order);
        // Each sent again with the id it first went with; a new one has its own.
        std::map<std::string, std::string> idOf;
        std::set<std::string> ids;
        for (const CPublished& published : all) {
            EXPECT_FALSE(published.id.empty());
            const auto [known, fresh] = idOf.emplace(published.payload, published.id);
            EXPECT_EQ(known->second, published.id) << published.payload;
            if (fresh) {
                EXPECT_TRUE(ids.insert(published.id).second) << published.id;
            }
        }
        for (std::size_t i = 4; i < all.size(); ++i) {
            test.broker->events->Confirmed(all[i].key);
        }
        EXPECT_TRUE(test.core->Flush(5s));
        test.core->Shutdown(0ms);
    }
}

TEST(DeliveryCore, AFinalRefusalIsCountedFailedAndToldAndTheRestGoOn)
{
    std::vector<messaging::DeliveryEvent> events;
    std::mutex eventsMutex;
    messaging::SetDeliveryEventHandler([&](const messaging::DeliveryEvent& event) {
        const std::lock_guard<std::mutex> lock(eventsMutex);
        events.push_back(event);
    });
    CCoreUnderTest test;
    const messaging::MessagingStats before = messaging::GetStats();
    test.Send(u"too big");
    test.Send(u"fine");
    test.broker->WaitForConnect();
    test.broker->events->Connected(0);
    const std::vector<CPublished> published = test.broker->WaitForPublished(2);
    test.broker->events->Refused(published[0].key, RefusalKind::forGood, "Too big, reason code 1");
    test.broker->events->Confirmed(published[1].key);
    EXPECT_TRUE(test.core->Flush(5s));
    const messaging::MessagingStats after = messaging::GetStats();
    EXPECT_EQ(after.failed - before.failed, 1u);
    EXPECT_EQ(after.delivered - before.delivered, 1u);
    test.core->Shutdown(0ms);
    messaging::SetDeliveryEventHandler(nullptr);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, messaging::DeliveryEventKind::messageRefused);
    EXPECT_EQ(events[0].messages, 1u);
    EXPECT_EQ(events[0].text,
              "the broker at test://broker refused a message to a/b for good (Too big, reason code 1); it is counted "
              "as failed");
}

// Each message's refusals for now are its own: one that follows a message
// refused and then delivered (and whose memory it may reuse) starts afresh.
TEST(DeliveryCore, ARefusalForNowIsToldAndEachMessageCountsItsOwn)
{
    std::vector<std::string> deferrals;
    std::mutex eventsMutex;
    messaging::SetDeliveryEventHandler([&](const messaging::DeliveryEvent& event) {
        const std::lock_guard<std::mutex> lock(eventsMutex);
        if (event.kind == messaging::DeliveryEventKind::messageDeferred) {
            deferrals.push_back(event.text);
        }
    });
    CCoreUnderTest test;
    std::size_t published = 0;
    constexpr int count = 8;
    for (int i = 0; i < count; ++i) {
        test.Send(u"message " + std::u16string(1, static_cast<char16_t>(u'0' + i)));
        if (published == 0) {
            test.broker->WaitForConnect();
            test.broker->events->Connected(0);
        }
        const std::uint64_t first = test.broker->WaitForPublished(++published).back().key;
        test.broker->events->Refused(first, RefusalKind::later, "full");
        // Sent again after the pause, and taken.
        test.broker->events->Confirmed(test.broker->WaitForPublished(++published).back().key);
        EXPECT_TRUE(test.core->Flush(5s));
    }
    test.core->Shutdown(0ms);
    messaging::SetDeliveryEventHandler(nullptr);
    const std::string told = "the broker at test://broker refused a message to a/b for now (full); it is sent again "
                             "in 250 ms, and refused for good at its 6th refusal";
    EXPECT_EQ(deferrals, std::vector<std::string>(count, told));
}

TEST(DeliveryCore, FlushGivesUpAtItsTimeoutAndShutdownSpoolsWhatIsUnconfirmed)
{
    testing::CTempFolder folder;
    CCoreUnderTest test(100, folder.path);
    const messaging::MessagingStats before = messaging::GetStats();
    test.Send(u"x");
    test.core->Send({u"a/b", u"reply/here", u"y"});
    test.broker->WaitForConnect(); // and never connected
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(test.core->Flush(50ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
    EXPECT_TRUE(test.core->Shutdown(20ms)); // all of it stored
    EXPECT_EQ(messaging::GetStats().spooled - before.spooled, 2u);
    std::vector<std::string> names;
    for (const testing::CLoggedRecord& record : testing::LoggedRecords(folder.path + "/a/b")) {
        names.push_back(record.replyAddress);
    }
    ASSERT_EQ(names.size(), 2u);
    const auto withReply = [](const std::string& reply) { return reply == "reply/here"; };
    EXPECT_EQ(std::count_if(names.begin(), names.end(), withReply), 1);
}

// Records what a watched send is told; each report also takes the core's
// lock (a Flush), which would hang were it told under that lock.
class CRecordingWatcher final : public messaging::CDeliveryWatcher {
public:
    explicit CRecordingWatcher(messaging::CTransport& core) : core(core) {}

    void Delivered(std::uint64_t tag) override { Record(std::to_string(tag) + " delivered"); }
    void RefusedForGood(std::uint64_t tag, const std::string& reason) override
    {
        Record(std::to_string(tag) + " refused: " + reason);
    }
    std::vector<std::string> WaitFor(std::size_t count, std::chrono::milliseconds timeout = 10s)
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, timeout, [&] { return told.size() >= count; });
        return told;
    }

private:
    void Record(std::string line)
    {
        core.Flush(0ms);
        const std::lock_guard<std::mutex> lock(mutex);
        told.push_back(std::move(line));
        changed.notify_all();
    }

    messaging::CTransport& core;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> told;
};

TEST(DeliveryCore, AWatchedSendIsToldItsOutcomeAndWhatIsUnconfirmedAtShutdownIsLeftToItsSender)
{
    testing::CTempFolder folder;
    CCoreUnderTest test(100, folder.path);
    CRecordingWatcher watcher(*test.core);
    for (std::uint64_t tag = 1; tag <= 4; ++tag) {
        test.core->Send({u"a/b", u"", u"m" + std::u16string(1, static_cast<char16_t>(u'0' + tag))}, tag, watcher);
    }
    test.Send(u"plain");
    test.broker->WaitForConnect();
    test.broker->events->Connected(0);
    const std::vector<CPublished> first = test.broker->WaitForPublished(5);
    ASSERT_EQ(Payloads(first, 0), (std::vector<std::string>{"m1", "m2", "m3", "m4", "plain"}));
    test.broker->events->Confirmed(first[0].key);
    test.broker->events->Refused(first[1].key, RefusalKind::forGood, "Too big, reason code 1");
    test.broker->events->Refused(first[2].key, RefusalKind::lost, std::string());
    test.broker->events->Confirmed(first[4].key);
    const CPublished again = test.broker->WaitForPublished(6).at(5);
    EXPECT_EQ(again.payload, "m3");
    test.broker->events->Confirmed(again.key);
    EXPECT_EQ(watcher.WaitFor(3),
              (std::vector<std::string>{"1 delivered", "2 refused: Too big, reason code 1", "3 delivered"}));

    // The fourth is never confirmed: its sender is told nothing and still
    // has it, so the core's spool keeps no second copy.
    EXPECT_FALSE(test.core->Shutdown(0ms));
    EXPECT_EQ(watcher.WaitFor(4, 100ms).size(), 3u);
    EXPECT_FALSE(std::filesystem::exists(folder.path + "/a/b/log"));
}

} // namespace
} // namespace qel
