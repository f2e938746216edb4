// fork() while other threads send: each child gets a transport of its own and
// sends at once, whatever lock a sending thread of the parent held.
#include "support/fork_safety.h"
#include "support/temp_folder.h"

#include <qel/messaging.h>
#include <qel/vxmetricsw.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace qel {
namespace {

namespace fs = std::filesystem;

// The child's exit status, or -1 if it had not ended after `seconds`.
int WaitOrKill(pid_t child, int seconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(Fork, ChildrenOfAProcessWhoseThreadsSendSendAtOnce)
{
#if defined(VXMETRICS_TEST_FORK_WITH_THREADS_UNSAFE)
    GTEST_SKIP() << VXMETRICS_TEST_FORK_WITH_THREADS_SKIP_REASON;
#endif
    testing::CTempFolder temp;
    // The senders fill the spool as fast as they can: no bound may stop them
    // while the children are counted.
    for (const std::string& url :
         {"file:" + temp.path + "/spool?max_files=100000000&max_bytes=100000000000", std::string("memory:")}) {
        SCOPED_TRACE(url);
        messaging::UseTransport(url);
        std::atomic<bool> stop{false};
        std::vector<std::thread> senders;
        for (int t = 0; t < 4; ++t) {
            senders.emplace_back([&stop] {
                CVXMetricsw metric(CVXMetricsw::DOMAIN_NT, u"parent", u"i", u"c", u"g", 1.0, false);
                while (!stop) {
                    metric.SendMetricsValue();
                    messaging::TakeSentMessages();
                }
            });
        }
        int hung = 0;
        int failed = 0;
        for (int i = 0; i < 40; ++i) {
            const pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                CVXMetricsw metric(CVXMetricsw::DOMAIN_NT, u"child", u"i", u"c", u"g", 1.0, false);
                const bool sent = metric.SendMetricsValue().succeeded;
                // The child's own message, and none of the parent's.
                const bool own = url != "memory:" || messaging::TakeSentMessages().size() == 1;
                const messaging::MessagingStats stats = messaging::GetStats();
                _exit(sent && own && stats.handedOver == 1 ? 0 : 1);
            }
            const int status = WaitOrKill(child, 10);
            if (status == -1) {
                ++hung;
                break; // one is enough
            }
            failed += status != 0;
        }
        stop = true;
        for (std::thread& sender : senders) {
            sender.join();
        }
        EXPECT_EQ(hung, 0) << "children that never finished their send";
        EXPECT_EQ(failed, 0);
    }
    messaging::UseTransport("memory:");
}

} // namespace
} // namespace qel
