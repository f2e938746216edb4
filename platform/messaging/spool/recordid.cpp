#include "messaging/spool/recordid.h"

#include "forksafety.h"
#include "messaging/transport/forkorder.h"

#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>

namespace qel::messaging {

namespace {

// The token is drawn once, by the first thread to want it, without a lock
// (so that no lock of the ids orders against the others of the process, in
// a fork's hooks above all): the others wait the moment it takes.
enum : int { noToken = 0, drawingToken = 1, readyToken = 2 };

struct CToken {
    std::atomic<int> state{noToken};
    char hex[32] = {};
    std::atomic<std::uint64_t> sequence{0};
};

CToken& Token()
{
    static CToken* token = new CToken(); // outlives every static destructor
    return *token;
}

void Draw(CToken& token)
{
    unsigned char random[16] = {};
    std::size_t filled = 0;
    while (filled < sizeof random) {
        const ssize_t got = getrandom(random + filled, sizeof random - filled, 0);
        if (got > 0) {
            filled += static_cast<std::size_t>(got);
        } else if (got < 0 && errno != EINTR) {
            break;
        }
    }
    if (filled < sizeof random) {
        // No random source (a seccomp filter, an old kernel): the process id
        // and the time still make it unique in practice.
        const auto now = static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
        const auto pid = static_cast<std::uint64_t>(getpid());
        std::memcpy(random, &now, 8);
        std::memcpy(random + 8, &pid, 8);
    }
    static const char digits[] = "0123456789abcdef";
    for (std::size_t index = 0; index < sizeof random; ++index) {
        token.hex[2 * index] = digits[random[index] >> 4];
        token.hex[2 * index + 1] = digits[random[index] & 0xf];
    }
}

} // namespace

std::size_t WriteNextMessageSequence(char (&out)[messageSequenceMaxLength])
{
    CToken& token = Token();
    while (token.state.load(std::memory_order_acquire) != readyToken) {
        int expected = noToken;
        if (token.state.compare_exchange_strong(expected, drawingToken, std::memory_order_acquire)) {
            platform::EnsureForkSafety(); // a child of a fork draws its own token
            Draw(token);
            token.sequence.store(0, std::memory_order_relaxed);
            token.state.store(readyToken, std::memory_order_release);
        } else if (expected == drawingToken) {
            std::this_thread::yield();
        }
    }
    const std::uint64_t sequence = token.sequence.fetch_add(1, std::memory_order_relaxed) + 1;
    char digits[messageSequenceMaxLength];
    std::size_t count = 0;
    std::uint64_t left = sequence;
    do {
        digits[count++] = static_cast<char>('0' + left % 10);
        left /= 10;
    } while (left != 0);
    for (std::size_t index = 0; index < count; ++index) {
        out[index] = digits[count - 1 - index];
    }
    return count;
}

const char* MessageIdToken() { return Token().hex; }

std::size_t WriteNextMessageId(char (&text)[generatedIdMaxLength])
{
    char sequence[messageSequenceMaxLength];
    const std::size_t digits = WriteNextMessageSequence(sequence);
    std::memcpy(text, Token().hex, messageIdTokenLength);
    text[messageIdTokenLength] = '-';
    std::memcpy(text + messageIdTokenLength + 1, sequence, digits);
    return messageIdTokenLength + 1 + digits;
}

std::string NextMessageId()
{
    char text[generatedIdMaxLength];
    const std::size_t length = WriteNextMessageId(text);
    return std::string(text, length);
}

bool IsUsableMessageId(std::string_view id)
{
    if (id.empty() || id.size() > messageIdMaxLength) {
        return false;
    }
    for (const char byte : id) {
        if (byte <= ' ' || byte > '~') {
            return false;
        }
    }
    return true;
}

// In the child of a fork only the forking thread lives: a draw another
// thread had under way is gone with it, and the child draws its own.
void ForgetMessageIdToken() { Token().state.store(noToken, std::memory_order_relaxed); }

static CForkHooks MessageIdForkHooks()
{
    return CForkHooks{[] {}, [] {}, [] { ForgetMessageIdToken(); }};
}
const platform::CForkHooksRegistration messageIdForkHooksRegistered{forkOrderMessageIds, MessageIdForkHooks()};

} // namespace qel::messaging
