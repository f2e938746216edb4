#include "messaging/forksafety.h"

#include <pthread.h>

#include <array>
#include <mutex>

namespace qel::messaging {

namespace {

// The order locks are taken in elsewhere too: the registry makes transports
// (MQTT's live list) under its lock; nothing takes the registry under
// another.
std::array<CForkHooks, 5> Hooks()
{
    return {TransportRegistryForkHooks(), MqttTransportsForkHooks(), MemoryStoreForkHooks(),
            DeliveryEventsForkHooks(), StatsForkHooks()};
}

extern "C" void PrepareFork()
{
    for (const CForkHooks& hooks : Hooks()) {
        hooks.prepare();
    }
}

extern "C" void AfterForkInParent()
{
    const auto hooks = Hooks();
    for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) {
        it->parent();
    }
}

extern "C" void AfterForkInChild()
{
    const auto hooks = Hooks();
    for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) {
        it->child();
    }
}

} // namespace

void EnsureForkSafety()
{
    static std::once_flag installed;
    std::call_once(installed, [] { pthread_atfork(&PrepareFork, &AfterForkInParent, &AfterForkInChild); });
}

} // namespace qel::messaging
