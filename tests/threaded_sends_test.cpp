// Many threads sending at once, through the public interface: the memory
// transport keeps every message once, in the order it was handed over, also
// while it is taken meanwhile, and a transport replaced under the senders'
// feet loses nothing.
#include "support/spool_log.h"
#include "support/temp_folder.h"

#include <qel/messaging.h>
#include <qel/metricreader.h>
#include <qel/vxmetricsw.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qel {
namespace {

int SenderCount() { return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 4u, 8u)); }

// A metric that says who sent it (the instance) and its place in that
// sender's sequence (the count).
CVXMetricsw Tagged(int sender, int sequence)
{
    return CVXMetricsw(CVXMetricsw::DOMAIN_NT, u"threads", std::u16string(u"s") + std::u16string(1, u'a' + sender),
                       u"seq", u"ops", static_cast<double>(sequence), true);
}

struct CTag {
    int sender;
    int sequence;
};

CTag ReadTag(const messaging::SentMessage& message)
{
    const MetricDocumentFields fields = ReadMetricDocument(message.contents);
    return {fields.instance.at(1) - u'a', std::stoi(std::string(fields.countValue.begin(), fields.countValue.end()))};
}

// Takes what the memory transport holds, again and again, until `done`, and
// once more after it.
std::vector<messaging::SentMessage> TakeUntil(const std::atomic<bool>& done)
{
    std::vector<messaging::SentMessage> all;
    for (bool last = false; !last;) {
        last = done.load();
        for (messaging::SentMessage& message : messaging::TakeSentMessages()) {
            all.push_back(std::move(message));
        }
        std::this_thread::yield();
    }
    return all;
}

TEST(ThreadedSends, EveryMessageOnceInEachSendersOrderWhileTakenMeanwhile)
{
    messaging::UseTransport("memory:");
    messaging::TakeSentMessages();
    const messaging::MessagingStats before = messaging::GetStats();
    const int senders = SenderCount();
    constexpr int perSender = 2000;

    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int s = 0; s < senders; ++s) {
        threads.emplace_back([s] {
            for (int i = 0; i < perSender; ++i) {
                Tagged(s, i).SendMetricsValue();
            }
        });
    }
    std::thread taker([&] {
        for (std::thread& thread : threads) {
            thread.join(); // each sender has ended before the last take
        }
        done = true;
    });
    const std::vector<messaging::SentMessage> taken = TakeUntil(done);
    taker.join();

    ASSERT_EQ(taken.size(), static_cast<std::size_t>(senders * perSender));
    std::vector<int> next(static_cast<std::size_t>(senders), 0);
    for (const messaging::SentMessage& message : taken) {
        const CTag tag = ReadTag(message);
        ASSERT_GE(tag.sender, 0);
        ASSERT_LT(tag.sender, senders);
        // Each sender's messages in its order, none twice, none skipped.
        ASSERT_EQ(tag.sequence, next[static_cast<std::size_t>(tag.sender)]++) << "sender " << tag.sender;
    }
    const messaging::MessagingStats after = messaging::GetStats();
    EXPECT_EQ(after.handedOver - before.handedOver, taken.size());
    EXPECT_EQ(after.delivered - before.delivered, taken.size());
    EXPECT_EQ(after.failed - before.failed, 0u);
}

TEST(ThreadedSends, SendsThatFollowOneAnotherAcrossThreadsAreTakenInThatOrder)
{
    messaging::UseTransport("memory:");
    messaging::TakeSentMessages();
    const int senders = SenderCount();
    constexpr int rounds = 500;

    // The senders take turns: each sends only after the one before it
    // returned, so the hand-over order is the order of the turns.
    std::atomic<int> turn{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int s = 0; s < senders; ++s) {
        threads.emplace_back([&, s] {
            for (int i = 0; i < rounds; ++i) {
                const int mine = i * senders + s;
                while (turn.load(std::memory_order_acquire) != mine) {
                    std::this_thread::yield();
                }
                Tagged(s, i).SendMetricsValue();
                turn.store(mine + 1, std::memory_order_release);
            }
        });
    }
    std::thread taker([&] {
        for (std::thread& thread : threads) {
            thread.join();
        }
        done = true;
    });
    const std::vector<messaging::SentMessage> taken = TakeUntil(done);
    taker.join();

    ASSERT_EQ(taken.size(), static_cast<std::size_t>(senders * rounds));
    for (std::size_t k = 0; k < taken.size(); ++k) {
        const CTag tag = ReadTag(taken[k]);
        ASSERT_EQ(tag.sequence * senders + tag.sender, static_cast<int>(k)) << "place " << k;
    }
}

// Records under `root` in the logs of a spool's destinations.
std::size_t SpooledFiles(const std::string& root)
{
    std::size_t count = 0;
    if (!std::filesystem::exists(root)) {
        return count;
    }
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (entry.is_directory() && entry.path().filename() == "log") {
            count += qel::testing::LoggedRecords(entry.path().parent_path().string()).size();
        }
    }
    return count;
}

// Every sender sends `perSender` metrics to a memory transport with a
// bound; a refusal must be the full store's, else it goes in the sender's
// place of `unexpected`. Returns how many were kept.
std::uint64_t SendAgainstTheBound(int senders, int perSender, std::vector<std::string>& unexpected)
{
    unexpected.resize(static_cast<std::size_t>(senders));
    std::atomic<std::uint64_t> kept{0};
    std::vector<std::thread> threads;
    for (int s = 0; s < senders; ++s) {
        threads.emplace_back([&, s] {
            for (int i = 0; i < perSender; ++i) {
                try {
                    Tagged(s, i).SendMetricsValue();
                    ++kept;
                } catch (const std::runtime_error& e) {
                    if (std::string(e.what()).find("take them with qel::messaging::TakeSentMessages()") ==
                        std::string::npos) {
                        unexpected[static_cast<std::size_t>(s)] = e.what();
                        break;
                    }
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    return kept.load();
}

TEST(ThreadedSends, AFullMemoryStoreHoldsItsBoundExactlyAndLosesNothing)
{
    messaging::UseTransport("memory:");
    messaging::TakeSentMessages();
    messaging::UseTransport("memory:?max=1000");
    const int senders = SenderCount();
    constexpr int perSender = 500; // twice the bound and more, from four senders or more
    std::vector<std::string> unexpected;

    // Nobody takes: exactly the bound is kept, each sender's in its order.
    EXPECT_EQ(SendAgainstTheBound(senders, perSender, unexpected), 1000u);
    const std::vector<messaging::SentMessage> held = messaging::TakeSentMessages();
    ASSERT_EQ(held.size(), 1000u);
    std::vector<int> last(static_cast<std::size_t>(senders), -1);
    for (const messaging::SentMessage& message : held) {
        const CTag tag = ReadTag(message);
        EXPECT_GT(tag.sequence, last.at(static_cast<std::size_t>(tag.sender)));
        last.at(static_cast<std::size_t>(tag.sender)) = tag.sequence;
    }

    // Taken meanwhile: every take within the bound, and every message kept
    // is taken.
    std::atomic<bool> done{false};
    std::uint64_t taken = 0;
    std::size_t largestTake = 0;
    std::thread taker([&] {
        for (bool lastTake = false; !lastTake;) {
            lastTake = done.load();
            const std::size_t count = messaging::TakeSentMessages().size();
            taken += count;
            largestTake = std::max(largestTake, count);
            std::this_thread::yield();
        }
    });
    const std::uint64_t kept = SendAgainstTheBound(senders, perSender, unexpected);
    done = true;
    taker.join();
    EXPECT_EQ(taken, kept);
    EXPECT_LE(largestTake, 1000u);
    for (const std::string& what : unexpected) {
        EXPECT_EQ(what, "");
    }
    messaging::UseTransport("memory:");
}

TEST(ThreadedSends, ATransportReplacedWhileThreadsSendLosesNothing)
{
    testing::CTempFolder temp;
    const std::string spool = "file:" + temp.path + "/spool?max_files=100000000&max_bytes=100000000000";
    messaging::UseTransport("memory:");
    messaging::TakeSentMessages();
    const messaging::MessagingStats before = messaging::GetStats();
    const int senders = SenderCount();
    constexpr int perSender = 4000; // at most

    std::atomic<bool> stop{false};
    std::atomic<int> running{senders};
    std::atomic<std::uint64_t> succeeded{0};
    std::atomic<std::uint64_t> refused{0};
    std::vector<std::string> unexpected(static_cast<std::size_t>(senders));
    std::vector<std::thread> threads;
    for (int s = 0; s < senders; ++s) {
        threads.emplace_back([&, s] {
            for (int i = 0; i < perSender && !stop; ++i) {
                try {
                    Tagged(s, i).SendMetricsValue();
                    ++succeeded;
                } catch (const std::runtime_error& e) {
                    // The one failure a replacement may cause: a send that
                    // took the replaced transport just before it was shut down.
                    if (std::string(e.what()).find(" is shut down") == std::string::npos) {
                        unexpected[static_cast<std::size_t>(s)] = e.what();
                        break;
                    }
                    ++refused;
                } catch (...) {
                    unexpected[static_cast<std::size_t>(s)] = "not a std::runtime_error";
                    break;
                }
            }
            --running;
        });
    }
    std::size_t inMemory = 0;
    while (succeeded + refused == 0) {
        std::this_thread::yield();
    }
    // Mostly memory transports, which are quick to replace, and now and
    // then a spool for a moment.
    for (int i = 0; i < 2000 && running > 0; ++i) {
        if (i % 8 == 7) {
            messaging::UseTransport(spool);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } else {
            messaging::UseTransport("memory:");
        }
        if (i % 64 == 0) {
            inMemory += messaging::TakeSentMessages().size();
        }
    }
    stop = true;
    for (std::thread& thread : threads) {
        thread.join();
    }
    messaging::UseTransport("memory:"); // the last one replaced is shut down: everything is stored
    inMemory += messaging::TakeSentMessages().size();

    for (const std::string& what : unexpected) {
        EXPECT_EQ(what, "");
    }
    EXPECT_GT(succeeded.load(), 0u);
    EXPECT_EQ(inMemory + SpooledFiles(temp.path + "/spool"), succeeded.load());
    const messaging::MessagingStats after = messaging::GetStats();
    EXPECT_EQ(after.handedOver - before.handedOver, succeeded.load());
    EXPECT_EQ(after.failed - before.failed, refused.load());
    EXPECT_EQ((after.delivered - before.delivered) + (after.spooled - before.spooled), succeeded.load());
}

} // namespace
} // namespace qel
