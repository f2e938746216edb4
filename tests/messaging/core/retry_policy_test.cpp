// The one retry policy of the broker transports, as the README states it.
#include "messaging/core/connectionloop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace qel {
namespace {

using namespace std::chrono_literals;

TEST(RetryPolicy, PausesDoubleFromOneSecondToFifteenAndStartAgainAfterAConnection)
{
    messaging::CRetryPolicy policy;
    const std::vector<std::chrono::milliseconds> pauses = {1s, 2s, 4s, 8s, 15s, 15s};
    for (const std::chrono::milliseconds pause : pauses) {
        EXPECT_EQ(policy.AfterFailure(), pause);
    }
    policy.Connected();
    EXPECT_EQ(policy.AfterFailure(), 1s);
    EXPECT_EQ(policy.AfterFailure(), 2s);
}

} // namespace
} // namespace qel
