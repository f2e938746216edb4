#include "messaging/spool/spoolnames.h"

#include "forksafety.h"
#include "messaging/transport/forkorder.h"
#include "messaging/url/percentencoding.h"
#include "textconversion.h"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <ctime>

namespace qel::messaging {

namespace {

const std::string replyMarker = ";reply=";

std::uint32_t ProcessToken()
{
    static const std::uint32_t token = [] {
        std::uint32_t value = 0;
        if (getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) {
            value = static_cast<std::uint32_t>(std::time(nullptr)) ^ static_cast<std::uint32_t>(getpid());
        }
        return value;
    }();
    return token;
}

// The process id, asked for once, and again in each child of a fork (the
// fork hooks forget it there): a name is made for every store, and getpid is
// a system call.
std::atomic<pid_t> processId{0};

pid_t ProcessId()
{
    pid_t id = processId.load(std::memory_order_relaxed);
    if (id == 0) {
        id = getpid();
        processId.store(id, std::memory_order_relaxed);
    }
    return id;
}

// Writes `value` in decimal, zero-padded to at least `width` digits, at
// `out`; returns the end.
char* Decimal(char* out, std::uint64_t value, int width)
{
    char digits[20];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (int pad = count; pad < width; ++pad) {
        *out++ = '0';
    }
    while (count > 0) {
        *out++ = digits[--count];
    }
    return out;
}

} // namespace

static CForkHooks SpoolNamesForkHooks()
{
    return {[] { ProcessToken(); }, [] {}, [] { processId.store(0, std::memory_order_relaxed); }};
}
const platform::CForkHooksRegistration spoolNamesForkHooksRegistered{forkOrderSpoolNames, SpoolNamesForkHooks()};

std::string NextSpoolName(const std::u16string& replyAddress)
{
    // The time of hand-over, never repeating or going back within the
    // process, then what makes it unique across processes.
    static std::atomic<std::uint64_t> lastStamp{0};
    static std::atomic<std::uint64_t> sequence{0};
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const std::uint64_t clockStamp =
        static_cast<std::uint64_t>(now.tv_sec) * 1000000000u + static_cast<std::uint64_t>(now.tv_nsec);
    std::uint64_t previous = lastStamp.load();
    std::uint64_t stamp = 0;
    do {
        stamp = std::max(clockStamp, previous + 1);
    } while (!lastStamp.compare_exchange_weak(previous, stamp));

    // "%020llu.%d_%08x.%010llu", written by hand: this runs on every store.
    char buffer[96];
    char* end = buffer;
    end = Decimal(end, stamp, 20);
    *end++ = '.';
    end = Decimal(end, static_cast<std::uint64_t>(ProcessId()), 1);
    *end++ = '_';
    const std::uint32_t token = ProcessToken();
    for (int shift = 28; shift >= 0; shift -= 4) {
        *end++ = "0123456789abcdef"[(token >> shift) & 0xfu];
    }
    *end++ = '.';
    end = Decimal(end, ++sequence, 10);
    std::string name(buffer, end);
    if (!replyAddress.empty()) {
        name += replyMarker + PercentEncodeUnreserved(platform::Utf16ToUtf8(replyAddress));
    }
    return name;
}

std::optional<std::u16string> ReplyAddressOf(const std::string& name)
{
    const std::size_t marker = name.find(replyMarker);
    if (marker == std::string::npos) {
        return std::u16string();
    }
    const std::optional<std::string> decoded =
        PercentDecode(std::string_view(name).substr(marker + replyMarker.size()));
    std::u16string reply;
    if (!decoded || !platform::Utf8ToUtf16(*decoded, reply)) {
        return std::nullopt;
    }
    return reply;
}

} // namespace qel::messaging
