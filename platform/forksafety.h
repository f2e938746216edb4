// The platform layer after fork(): the child gets transports of its own,
// made afresh for the same url, and never uses the parent's (their threads
// are not in the child, and their locks may be held by threads that are
// gone); the messages the parent holds stay the parent's. One handler,
// installed with the first transport or local-time reading, takes every
// process-wide lock of the layer before the fork, in one order, so that none
// is held in the child.
#ifndef QEL_PLATFORM_FORKSAFETY_H
#define QEL_PLATFORM_FORKSAFETY_H

namespace qel::platform {

void EnsureForkSafety();

// What each part with process-wide state does around a fork, in this order
// before it and in the reverse order after it. `prepare` takes its lock, and
// makes what is made once on first use (a child would wait forever for a
// thread of the parent's that was making it); `parent` gives the lock back;
// `child` gives it back and lets go of what belongs to the parent.
struct CForkHooks {
    void (*prepare)();
    void (*parent)();
    void (*child)();
};

CForkHooks LocalTimeForkHooks();
CForkHooks LoadedModulesForkHooks(); // the loader's, and every loaded module's (moduleloader.h)

} // namespace qel::platform

namespace qel::messaging {

using platform::CForkHooks;

CForkHooks TransportRegistryForkHooks();
CForkHooks DeliveryCoresForkHooks();
CForkHooks MemoryStoreForkHooks();
CForkHooks DeliveryEventsForkHooks();
CForkHooks StatsForkHooks();
CForkHooks SpoolNamesForkHooks();
CForkHooks SpoolCountForkHooks();
CForkHooks MessageIdForkHooks();
CForkHooks SegmentWriterForkHooks(); // segmentwriter.h

} // namespace qel::messaging

#endif
