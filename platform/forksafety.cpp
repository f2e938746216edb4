#include "forksafety.h"

#include <pthread.h>

#include <cstddef>
#include <cstdlib>
#include <mutex>

namespace qel::platform {

namespace {

struct CRegisteredHooks {
    int order;
    CForkHooks hooks;
};

// Filled while the library loads, before any fork can need it; constant
// initialised, so that a part may register from its own initialiser in any
// order. The lock is held from before a fork to after it.
constexpr std::size_t maxParts = 32;
CRegisteredHooks registered[maxParts] = {};
std::size_t registeredCount = 0;
std::mutex registeredMutex;

extern "C" void PrepareFork()
{
    registeredMutex.lock();
    for (std::size_t index = 0; index < registeredCount; ++index) {
        registered[index].hooks.prepare();
    }
}

extern "C" void AfterForkInParent()
{
    for (std::size_t index = registeredCount; index-- > 0;) {
        registered[index].hooks.parent();
    }
    registeredMutex.unlock();
}

extern "C" void AfterForkInChild()
{
    for (std::size_t index = registeredCount; index-- > 0;) {
        registered[index].hooks.child();
    }
    registeredMutex.unlock();
}

} // namespace

void RegisterForkHooks(int order, CForkHooks hooks)
{
    const std::lock_guard<std::mutex> lock(registeredMutex);
    if (registeredCount == maxParts) {
        std::abort(); // a part more than the table was made for: a build fault, found at load
    }
    // Kept sorted by order; parts of one order keep the order they came in.
    std::size_t at = registeredCount;
    while (at > 0 && registered[at - 1].order > order) {
        registered[at] = registered[at - 1];
        --at;
    }
    registered[at] = CRegisteredHooks{order, hooks};
    ++registeredCount;
}

void EnsureForkSafety()
{
    static std::once_flag installed;
    std::call_once(installed, [] { pthread_atfork(&PrepareFork, &AfterForkInParent, &AfterForkInChild); });
}

} // namespace qel::platform
