#include "messaging/core/connectionloop.h"
#include "messaging/transport/forkorder.h"

#include <algorithm>

namespace qel::messaging {

namespace {

// The pause after a failed attempt, doubled after each one up to the most.
constexpr std::chrono::milliseconds firstRetry{1000};
constexpr std::chrono::milliseconds maxRetry{15000};

std::atomic<bool> tlsClientsStarted{false};
bool tlsClientsUnusable = false; // this process is a child of one where a TLS client ran

} // namespace

// Whether a TLS client ran before the fork. Nothing to lock: the flag is
// set before the client's thread starts.
static CForkHooks TlsClientsForkHooks()
{
    return {[] {}, [] {}, [] { tlsClientsUnusable = tlsClientsUnusable || tlsClientsStarted.load(); }};
}
const platform::CForkHooksRegistration tlsClientsForkHooksRegistered{forkOrderDeliveryCores, TlsClientsForkHooks()};

bool TlsClientsCanRunHere() { return !tlsClientsUnusable; }

std::chrono::milliseconds CRetryPolicy::AfterFailure()
{
    last = std::clamp(last * 2, firstRetry, maxRetry);
    return last;
}

CConnectionLoop::CConnectionLoop(CBrokerClient& client, CBrokerEvents& events, bool tls)
    : client(client), events(events), tls(tls)
{
}

void CConnectionLoop::Starting()
{
    if (tls) {
        tlsClientsStarted = true; // from here on its thread may be in the TLS library
    }
}

void CConnectionLoop::Start()
{
    const std::lock_guard<std::mutex> lock(mutex);
    if (thread.joinable() || stopping) {
        return;
    }
    thread = std::thread([this] {
        client.NameConnectionThread();
        Run();
    });
}

void CConnectionLoop::Stop(std::chrono::steady_clock::time_point deadline)
{
    std::unique_lock<std::mutex> lock(mutex);
    stopping = true;
    changed.notify_all(); // a pause ends
    if (!thread.joinable()) {
        return;
    }
    lock.unlock();
    client.Wake();
    lock.lock();
    // Until the deadline the client closes politely. A broker that does not
    // read (it blocks publishers when short of memory) or never answers
    // would keep it longer: the connection is cut, and every wait on it ends.
    const bool done = changed.wait_until(lock, deadline, [this] { return ended; });
    lock.unlock();
    if (!done) {
        client.Cut();
    }
    thread.join();
}

void CConnectionLoop::Pause(std::chrono::milliseconds pause)
{
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, pause, [this] { return stopping.load(); });
}

void CConnectionLoop::Run()
{
    CRetryPolicy retry;
    while (!stopping) {
        if (client.Open(stopping)) {
            retry.Connected();
            client.Serve(stopping);
            const bool stopped = stopping;
            if (client.Close(stopped) && !stopped) {
                Pause(retry.AfterFailure());
            }
            continue; // at once after a loss
        }
        if (stopping) {
            break;
        }
        events.Unreachable();
        Pause(retry.AfterFailure());
    }
    const std::lock_guard<std::mutex> lock(mutex);
    ended = true;
    changed.notify_all();
}

} // namespace qel::messaging
