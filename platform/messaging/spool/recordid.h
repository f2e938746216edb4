// Ids that tell one message from another across processes and restarts, so
// that a consumer can drop a repeat: "<32 hex digits>-<sequence>", the hex
// digits drawn from the kernel's random source once per process (again in a
// child of a fork), the sequence counting from 1. A message keeps its id
// wherever it goes (the spool, a relay, the broker), so a repeat carries the
// id of its first copy.
#ifndef QEL_PLATFORM_MESSAGING_SPOOL_RECORDID_H
#define QEL_PLATFORM_MESSAGING_SPOOL_RECORDID_H

#include <string>

namespace qel::messaging {

// The next id of this process. Thread-safe, never the same twice in one
// process or across processes (but for a 128-bit random collision).
std::string NextMessageId();

// For the fork hooks: a child draws a token of its own at its next id.
void ForgetMessageIdToken();

} // namespace qel::messaging

#endif
