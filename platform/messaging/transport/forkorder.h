// The places of the messaging layer's parts in the order they get ready for
// a fork (forksafety.h), around the platform's own. The spool's first parts
// take no lock: they make what the spool makes once, before any lock is
// taken. The registry makes transports (the delivery cores' live list, the
// loader of the broker modules) under its lock, and nothing takes the
// registry under another. The list of open segments goes last: a segment is
// closed under the others (a transport shut down under the registry's lock),
// and nothing is taken under the list's lock.
#ifndef QEL_MESSAGING_FORKORDER_H
#define QEL_MESSAGING_FORKORDER_H

#include "forksafety.h"

namespace qel::messaging {

using platform::CForkHooks;

inline constexpr int forkOrderSpoolNames = 100;
inline constexpr int forkOrderSpoolCount = 200;
inline constexpr int forkOrderMessageIds = 300;
inline constexpr int forkOrderTransportRegistry = 400;
inline constexpr int forkOrderDeliveryCores = 500;
static_assert(forkOrderDeliveryCores < platform::forkOrderModuleLoader, "a module loads under the registry's lock");
inline constexpr int forkOrderMemoryStore = 700;
inline constexpr int forkOrderDeliveryEvents = 800;
inline constexpr int forkOrderStats = 900;
static_assert(forkOrderStats < platform::forkOrderLocalTime, "the local time's lock is taken alone");
inline constexpr int forkOrderOpenSegments = 1100;

} // namespace qel::messaging

#endif
