// How long the end of a process takes when its broker cannot take the
// metrics: at once when no broker can be reached (the port is closed), and
// within exit_flush_ms when the host takes the connection and never answers;
// every metric in the spool either way. The bounds are loose, to catch a
// wait that should not be there rather than to time the exit; scripts/bench
// times it against a process without the library.
#include "support/process.h"
#include "support/silent_listener.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <string>

#ifndef VXMETRICS_EXIT_CHILD
#error "VXMETRICS_EXIT_CHILD must name the exit child program"
#endif

namespace qel {
namespace {

using std::chrono::milliseconds;

// A port of 127.0.0.1 where nothing listens.
int ClosedPort()
{
    const testing::CSilentListener listener;
    return listener.Port();
}

TEST(ExitBound, TheEndOfTheProcessKeepsItsBoundWhateverTheBrokerDoes)
{
    const testing::CSilentListener silent;
    const std::string closed = "127.0.0.1:" + std::to_string(ClosedPort());
    const std::string hanging = "127.0.0.1:" + std::to_string(silent.Port());
    struct CCase {
        std::string url;
        int exitFlushMs;
        milliseconds most; // loose: the bound where there is one, and start-up
    };
    const CCase cases[] = {
        // Refused: nothing can go before the bound, so it is not waited for.
        {"mqtt://" + closed, 5000, milliseconds(1500)},
        {"amqp://" + closed, 5000, milliseconds(1500)},
        // Never answers: the bound, and not more.
        {"mqtt://" + hanging, 300, milliseconds(1300)},
        {"amqp://" + hanging, 300, milliseconds(1300)},
        {"amqp://" + hanging, 0, milliseconds(1000)},
    };
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.url + " exit_flush_ms=" + std::to_string(c.exitFlushMs));
        const testing::CTempFolder spool;
        const auto started = std::chrono::steady_clock::now();
        const testing::CProcessResult result = testing::RunProcess(
            {VXMETRICS_EXIT_CHILD, c.url, spool.path, "1", "exit_flush_ms=" + std::to_string(c.exitFlushMs)}, {},
            30);
        const auto elapsed = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - started);
        std::cout << "[ timing   ] " << c.url << " exit_flush_ms=" << c.exitFlushMs << ": exit after "
                  << elapsed.count() << " ms" << std::endl;
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, "handedOver=1 delivered=0 spooled=1 failed=0 pending=0\n") << result.err;
        EXPECT_LT(elapsed, c.most);
    }
}

} // namespace
} // namespace qel
