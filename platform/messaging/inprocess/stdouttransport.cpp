#include "messaging/inprocess/stdouttransport.h"

#include "messaging/transport/messagingstats.h"
#include "textconversion.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <system_error>

namespace qel::messaging {

namespace {

bool IsSigpipePending()
{
    sigset_t pending;
    sigemptyset(&pending);
    return sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}

// Runs `write`, which returns 0 or an errno value, with SIGPIPE blocked on
// this thread: a reader that is gone then fails the write with EPIPE instead
// of ending the process. The SIGPIPE that such a write raises stays pending
// on the thread; it is taken off before the mask is restored, unless one was
// pending already (that one belongs to someone else). The process's
// disposition of SIGPIPE is left as it is.
template <typename Write>
int WithSigpipeBlocked(Write&& write)
{
    sigset_t sigpipeOnly;
    sigemptyset(&sigpipeOnly);
    sigaddset(&sigpipeOnly, SIGPIPE);
    sigset_t previousMask;
    pthread_sigmask(SIG_BLOCK, &sigpipeOnly, &previousMask);
    const bool wasPending = IsSigpipePending();

    const int error = write();

    if (error == EPIPE && !wasPending) {
        const timespec noWait{0, 0};
        while (sigtimedwait(&sigpipeOnly, nullptr, &noWait) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    return error;
}

// 0, or why standard output did not take everything written to it so far.
int FlushStdout()
{
    return WithSigpipeBlocked([] {
        errno = 0;
        return std::fflush(stdout) == 0 ? 0 : (errno != 0 ? errno : EIO);
    });
}

} // namespace

void CStdoutTransport::SendLocked(SentMessage message)
{
    std::string line = platform::Utf16ToUtf8(message.contents);
    line += '\n';
    const int error = WithSigpipeBlocked([&line] {
        errno = 0;
        if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0) {
            return errno != 0 ? errno : EIO;
        }
        return 0;
    });
    if (error != 0) {
        throw std::runtime_error("cannot write the message to standard output: " +
                                 std::generic_category().message(error));
    }
    ++StatsCounters().delivered;
}

bool CStdoutTransport::FlushLocked(std::chrono::milliseconds) { return FlushStdout() == 0; }

bool CStdoutTransport::ShutdownLocked(std::chrono::milliseconds) { return FlushStdout() == 0; }

std::shared_ptr<CTransport> MakeStdoutTransport(const CTransportUrl& url)
{
    url.RequireKnownOptions({});
    if (!url.path.empty() || !url.host.empty()) {
        url.Refuse("\"stdout:\" takes nothing more");
    }
    return std::make_shared<CStdoutTransport>();
}

} // namespace qel::messaging
