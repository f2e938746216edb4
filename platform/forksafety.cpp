#include "forksafety.h"

#include <pthread.h>

#include <array>
#include <mutex>

namespace qel::platform {

namespace {

// The order locks are taken in elsewhere too: the registry makes transports
// (the delivery cores' live list, the loader of the broker clients' modules)
// under its lock; nothing takes the registry under another, the loader's lock
// is held only while a module loads, and the local-time lock is taken alone.
// The broker clients' hooks come with their modules, when they load. The
// spool's first hooks take no lock: they make what the spool makes once,
// before any lock is taken. The list of open segments goes last: a segment
// is closed under the others (a transport shut down under the registry's
// lock), and nothing is taken under the list's lock.
std::array<CForkHooks, 11> Hooks()
{
    return {messaging::SpoolNamesForkHooks(),      messaging::SpoolCountForkHooks(),
            messaging::MessageIdForkHooks(),
            messaging::TransportRegistryForkHooks(), messaging::DeliveryCoresForkHooks(),
            LoadedModulesForkHooks(),                messaging::MemoryStoreForkHooks(),
            messaging::DeliveryEventsForkHooks(),    messaging::StatsForkHooks(),
            LocalTimeForkHooks(),                    messaging::SegmentWriterForkHooks()};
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

} // namespace qel::platform
