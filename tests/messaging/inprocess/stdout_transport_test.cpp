#include "support/capturing_transport.h"

#include <qel/messaging.h>
#include <qel/vxmetricsw.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>

namespace qel {
namespace {

// Runs `write` with standard output sent to a file, and returns what it wrote.
template <typename Write>
std::string CapturedStdout(Write&& write)
{
    std::fflush(stdout);
    char path[] = "/tmp/vxmetrics-stdout-XXXXXX";
    const int file = mkstemp(path);
    const int saved = dup(STDOUT_FILENO);
    dup2(file, STDOUT_FILENO);
    write();
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(file);
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(path);
    return text;
}

TEST(StdoutTransport, WritesEachDocumentAsOneUtf8Line)
{
    testing::CTransportScope scope(messaging::MakeTransport("stdout:"));
    const std::string written = CapturedStdout([] {
        CVXMetricsw metric(CVXMetricsw::DOMAIN_NT, u"caf\u00E9", u"i", u"c", u"g", 1.0, false);
        EXPECT_TRUE(metric.SendMetricsValue().succeeded);
        metric.SetInstance(u"second\nline");
        EXPECT_TRUE(metric.SendMetricsValue().succeeded);
    });
    const std::size_t firstEnd = written.find('\n');
    ASSERT_NE(firstEnd, std::string::npos);
    EXPECT_EQ(written.rfind("<opv:Operations ", 0), 0u);
    EXPECT_NE(written.find("<SYSTEM>caf\xC3\xA9</SYSTEM>"), std::string::npos);
    EXPECT_NE(written.find("<INSTANCE>second&#10;line</INSTANCE>", firstEnd), std::string::npos);
    EXPECT_EQ(written.back(), '\n');
    EXPECT_EQ(written.find('\n', firstEnd + 1), written.size() - 1);
}

struct CChildOutcome {
    int status = -1; // exit status, or 128 + the signal that ended it
    std::string report;
};

// Runs `body` in a child process whose standard output is `out`, and returns
// how the child ended and the text `body` returned there.
CChildOutcome RunInChild(int out, const std::function<std::string()>& body)
{
    std::fflush(stdout);
    int report[2];
    if (pipe(report) != 0) {
        return {};
    }
    const pid_t child = fork();
    if (child == 0) {
        close(report[0]);
        dup2(out, STDOUT_FILENO);
        const std::string text = body();
        _exit(write(report[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1);
    }
    close(report[1]);
    CChildOutcome outcome;
    char buffer[512];
    ssize_t count = 0;
    while ((count = read(report[0], buffer, sizeof buffer)) > 0) {
        outcome.report.append(buffer, static_cast<std::size_t>(count));
    }
    close(report[0]);
    int status = 0;
    waitpid(child, &status, 0);
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return outcome;
}

// Two sends through a fresh stdout transport, then the state of SIGPIPE in
// the process: "<outcome>;<outcome>; handler=... blocked=... pending=...".
std::string SendTwiceAndDescribeSigpipe()
{
    const std::shared_ptr<messaging::CTransport> transport = messaging::MakeTransport("stdout:");
    std::string report;
    for (int i = 0; i < 2; ++i) {
        try {
            transport->Send({u"D", u"", u"<doc/>"});
            report += "sent;";
        } catch (const std::runtime_error& e) {
            report += std::string(e.what()) + ";";
        }
    }
    struct sigaction action {};
    sigaction(SIGPIPE, nullptr, &action);
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    sigset_t pending;
    sigpending(&pending);
    report += std::string(" handler=") +
              (action.sa_handler == SIG_DFL ? "default" : action.sa_handler == SIG_IGN ? "ignored" : "other");
    report += std::string(" blocked=") + (sigismember(&mask, SIGPIPE) == 1 ? "yes" : "no");
    report += std::string(" pending=") + (sigismember(&pending, SIGPIPE) == 1 ? "yes" : "no");
    return report;
}

void IgnoreSigpipe() { signal(SIGPIPE, SIG_IGN); }

void BlockSigpipe()
{
    sigset_t sigpipeOnly;
    sigemptyset(&sigpipeOnly);
    sigaddset(&sigpipeOnly, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &sigpipeOnly, nullptr);
}

void BlockSigpipeWithOnePending()
{
    BlockSigpipe();
    raise(SIGPIPE);
}

TEST(StdoutTransport, FailedWriteFailsTheSendAndLeavesSigpipeAsItWas)
{
    const std::string brokenPipe = "cannot write the message to standard output: Broken pipe;";
    const std::string full = "cannot write the message to standard output: No space left on device;";
    struct Case {
        const char* name;
        bool toDevFull; // else a pipe whose read end is closed
        void (*prepare)();
        std::string report;
    };
    const Case cases[] = {
        {"no reader", false, nullptr, brokenPipe + brokenPipe + " handler=default blocked=no pending=no"},
        {"no reader, SIGPIPE ignored", false, IgnoreSigpipe,
         brokenPipe + brokenPipe + " handler=ignored blocked=no pending=no"},
        {"no reader, SIGPIPE blocked", false, BlockSigpipe,
         brokenPipe + brokenPipe + " handler=default blocked=yes pending=no"},
        {"no reader, SIGPIPE blocked and one pending", false, BlockSigpipeWithOnePending,
         brokenPipe + brokenPipe + " handler=default blocked=yes pending=yes"},
        {"full device", true, nullptr, full + full + " handler=default blocked=no pending=no"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int out = -1;
        if (c.toDevFull) {
            out = open("/dev/full", O_WRONLY | O_CLOEXEC);
        } else {
            int ends[2];
            ASSERT_EQ(pipe(ends), 0);
            close(ends[0]);
            out = ends[1];
        }
        ASSERT_GE(out, 0);
        const CChildOutcome outcome = RunInChild(out, [&c] {
            if (c.prepare != nullptr) {
                c.prepare();
            }
            return SendTwiceAndDescribeSigpipe();
        });
        close(out);
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(outcome.report, c.report);
    }
}

TEST(StdoutTransport, TakesNoOptions)
{
    EXPECT_THROW(messaging::MakeTransport("stdout:x"), std::invalid_argument);
    EXPECT_THROW(messaging::MakeTransport("stdout:?a=b"), std::invalid_argument);
}

} // namespace
} // namespace qel
