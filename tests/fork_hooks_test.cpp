// Parts register their fork hooks themselves, each with its place in the
// order: before a fork they run from the lowest place up, after it (in the
// parent and in the child) from the highest down, whatever order the parts
// registered in.
#include "forksafety.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>

namespace qel::platform {
namespace {

// What the hooks did, as letters: no allocation around a fork. P, A and C
// are prepare, parent and child; the digit is the hook's place.
char steps[64];
std::atomic<int> stepCount{0};
void Step(char what, char place)
{
    const int at = stepCount.fetch_add(2);
    if (at + 1 < static_cast<int>(sizeof steps)) {
        steps[at] = what;
        steps[at + 1] = place;
    }
}

template <char place>
CForkHooks Hooks()
{
    return {[] { Step('P', place); }, [] { Step('A', place); }, [] { Step('C', place); }};
}

TEST(ForkHooks, RunInTheOrderOfTheirPlacesWhateverOrderTheyCameIn)
{
    // Far above the library's own parts, so that nothing of theirs comes
    // between; registered out of order.
    RegisterForkHooks(1000003, Hooks<'3'>());
    RegisterForkHooks(1000001, Hooks<'1'>());
    RegisterForkHooks(1000002, Hooks<'2'>());
    EnsureForkSafety();
    stepCount = 0;
    const pid_t child = fork();
    if (child == 0) {
        const std::string done(steps, static_cast<std::size_t>(stepCount.load()));
        _exit(done == "P1P2P3C3C2C1" ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's hooks ran out of order";
    EXPECT_EQ(std::string(steps, static_cast<std::size_t>(stepCount.load())), "P1P2P3A3A2A1");
}

} // namespace
} // namespace qel::platform
