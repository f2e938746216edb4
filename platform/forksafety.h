// The platform layer after fork(): the child gets transports of its own,
// made afresh for the same url, and never uses the parent's (their threads
// are not in the child, and their locks may be held by threads that are
// gone); the messages the parent holds stay the parent's. One handler,
// installed with the first transport or local-time reading, runs the hooks
// of every part with process-wide state: before the fork each takes its
// locks, in one order, so that none is held in the child.
#ifndef QEL_PLATFORM_FORKSAFETY_H
#define QEL_PLATFORM_FORKSAFETY_H

namespace qel::platform {

void EnsureForkSafety();

// What a part with process-wide state does around a fork, in the order of
// the parts before it and in the reverse order after it. `prepare` takes its
// lock, and makes what is made once on first use (a child would wait forever
// for a thread of the parent's that was making it); `parent` gives the lock
// back; `child` gives it back and lets go of what belongs to the parent.
struct CForkHooks {
    void (*prepare)();
    void (*parent)();
    void (*child)();
};

// Adds the hooks of one part, which get ready for a fork after every part of
// a lower `order` (those whose locks are taken first). Each part registers
// itself from its own file while the library is loaded (a namespace-scope
// CForkHooksRegistration), so that this layer names no part above it and
// every part that is linked in takes part in every fork.
void RegisterForkHooks(int order, CForkHooks hooks);

struct CForkHooksRegistration {
    CForkHooksRegistration(int order, CForkHooks hooks) { RegisterForkHooks(order, hooks); }
};

// The places of this layer's own parts in the order: the loader of the
// broker modules (taken only while a module loads, under the transport
// registry's lock), and the local time (taken alone, never under another).
inline constexpr int forkOrderModuleLoader = 600;
inline constexpr int forkOrderLocalTime = 1000;

} // namespace qel::platform

#endif
