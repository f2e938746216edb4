// Ids that tell one message from another across processes and restarts, so
// that a consumer can drop a repeat: "<32 hex digits>-<sequence>", the hex
// digits drawn from the kernel's random source once per process (again in a
// child of a fork), the sequence counting from 1. A message keeps its id
// wherever it goes (the spool, a relay, the broker), so a repeat carries the
// id of its first copy.
#ifndef QEL_PLATFORM_MESSAGING_SPOOL_RECORDID_H
#define QEL_PLATFORM_MESSAGING_SPOOL_RECORDID_H

#include <cstddef>
#include <string>
#include <string_view>

namespace qel::messaging {

// The most bytes an id of this process takes.
constexpr std::size_t generatedIdMaxLength = 32 + 1 + 20;
// The most bytes an id may take anywhere: AMQP carries it as a short string.
constexpr std::size_t messageIdMaxLength = 255;

// The next id of this process. Thread-safe, never the same twice in one
// process or across processes (but for a 128-bit random collision).
std::string NextMessageId();
// The same, written to `out` without allocating; returns its length.
std::size_t WriteNextMessageId(char (&out)[generatedIdMaxLength]);

// The same id in two steps, for what keeps many ids at once: the sequence
// of the next id alone, as decimal digits in `out` (returns their count),
// and the token to write it out whole with later (in the same process: a
// child of a fork must not write out the ids of its parent's sequences).
constexpr std::size_t messageSequenceMaxLength = 20;
constexpr std::size_t messageIdTokenLength = 32;
std::size_t WriteNextMessageSequence(char (&out)[messageSequenceMaxLength]);
// The token's 32 hex digits (not NUL-ended), at a place that stays; an id
// is the token, '-' and its sequence. Changes in a child of a fork at its
// first id.
const char* MessageIdToken();

// Whether `id` can travel as a message id: 1 to messageIdMaxLength printable
// ASCII characters, no space (every protocol and the spool take it as it is).
bool IsUsableMessageId(std::string_view id);

// For the fork hooks: a child draws a token of its own at its next id.
void ForgetMessageIdToken();

} // namespace qel::messaging

#endif
