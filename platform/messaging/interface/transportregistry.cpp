#include "messaging/interface/transportregistry.h"

#include "messaging/amqp/amqpsettings.h"
#include "messaging/spool/filetransport.h"
#include "forksafety.h"
#include "messaging/transport/forkorder.h"
#include "messaging/inprocess/memorytransport.h"
#include "messaging/url/messagingsettings.h"
#include "messaging/mqtt/mqttsettings.h"
#include "messaging/inprocess/stdouttransport.h"
#include "messaging/url/transporturl.h"

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>
#include <stdexcept>

namespace qel::messaging {

// A thread's own hold on the transport in use, renewed when the registry's
// generation moves on. Only its thread touches it; it is freed when the
// thread ends (the main thread's never is, so that sends during exit find it).
struct CThreadTransport {
    std::uint64_t generation = 0; // of `transport`; 0: none held yet
    std::shared_ptr<CTransport> transport;
    int leases = 0;
};

namespace {

struct CRegistry {
    std::mutex mutex;
    std::shared_ptr<CTransport> transport;
    std::string url; // what the transport was made from; empty: the environment
    std::vector<std::shared_ptr<CTransport>> orphans; // left by the parents of a forked child
    pthread_key_t threadEnd; // frees a thread's hold when the thread ends
    bool threadEndMade = false;
    // Moves on, under `mutex`, whenever the transport in use is replaced or
    // dropped. Read by every send: on a line of its own that only that
    // writes to.
    alignas(64) std::atomic<std::uint64_t> generation{1};
};

thread_local CThreadTransport* threadTransport = nullptr;

void FreeThreadTransport(void* held)
{
    threadTransport = nullptr;
    delete static_cast<CThreadTransport*>(held);
}

// Never destroyed: metrics objects with static storage may send during exit.
CRegistry& Registry()
{
    static CRegistry* registry = [] {
        platform::EnsureForkSafety();
        auto* made = new CRegistry;
        // Without the key, a thread's hold outlives the thread: a replaced
        // transport it held is kept, not freed.
        made->threadEndMade = pthread_key_create(&made->threadEnd, &FreeThreadTransport) == 0;
        return made;
    }();
    return *registry;
}

CThreadTransport& ThisThreadsTransport()
{
    if (threadTransport == nullptr) {
        CRegistry& registry = Registry();
        auto held = std::make_unique<CThreadTransport>();
        if (registry.threadEndMade && pthread_setspecific(registry.threadEnd, held.get()) != 0) {
            throw std::bad_alloc();
        }
        threadTransport = held.release();
    }
    return *threadTransport;
}

// The transport in use; makes it if none is. Under the registry's lock.
const std::shared_ptr<CTransport>& InUse(CRegistry& registry)
{
    if (!registry.transport) {
        if (registry.url.empty()) {
            const CMessagingSettings settings = ReadMessagingSettings();
            registry.transport = MakeTransport(settings.url.empty() ? DefaultTransportUrl(settings) : settings.url);
        } else {
            registry.transport = MakeTransport(registry.url);
        }
    }
    return registry.transport;
}

// Renews the thread's hold to the transport in use.
void Renew(CThreadTransport& held)
{
    CRegistry& registry = Registry();
    std::shared_ptr<CTransport> previous;
    {
        const std::lock_guard<std::mutex> lock(registry.mutex);
        const std::shared_ptr<CTransport>& current = InUse(registry);
        previous = std::move(held.transport);
        held.transport = current;
        held.generation = registry.generation.load(std::memory_order_relaxed);
    }
    // `previous`, if this was its last hold, ends here, outside the lock.
}

} // namespace

CTransportLease::CTransportLease() : thread(&ThisThreadsTransport()), transport(nullptr)
{
    if (thread->leases == 0) {
        if (thread->generation != Registry().generation.load(std::memory_order_acquire)) {
            Renew(*thread);
        }
        transport = thread->transport.get();
    } else {
        nested = CurrentTransport();
        transport = nested.get();
    }
    ++thread->leases;
}

CTransportLease::~CTransportLease() { --thread->leases; }

static CForkHooks TransportRegistryForkHooks()
{
    return {[] { Registry().mutex.lock(); }, [] { Registry().mutex.unlock(); },
            [] {
                CRegistry& registry = Registry();
                // The parent's transport is not this process's to use or to
                // end: its threads are not here. Kept, never destroyed; the
                // next send makes one of the child's own from the same url.
                if (registry.transport) {
                    registry.orphans.push_back(std::move(registry.transport));
                }
                // So is one that this thread held (perhaps one the parent
                // replaced since); the other threads' holds stay where they
                // are, never freed.
                if (threadTransport != nullptr && threadTransport->transport) {
                    registry.orphans.push_back(std::move(threadTransport->transport));
                    threadTransport->generation = 0;
                }
                registry.generation.fetch_add(1, std::memory_order_release);
                registry.mutex.unlock();
            }};
}
const platform::CForkHooksRegistration transportRegistryForkHooksRegistered{forkOrderTransportRegistry, TransportRegistryForkHooks()};

std::shared_ptr<CTransport> MakeTransport(const std::string& url, bool exitSpool)
{
    const CTransportUrl parsed = ParseTransportUrl(url);
    if (parsed.scheme == "memory") {
        return MakeMemoryTransport(parsed);
    }
    if (parsed.scheme == "stdout") {
        return MakeStdoutTransport(parsed);
    }
    if (parsed.scheme == "file") {
        return MakeFileTransport(parsed);
    }
    if (parsed.scheme == "mqtt" || parsed.scheme == "mqtts") {
        return MakeMqttTransport(parsed, exitSpool);
    }
    if (parsed.scheme == "amqp" || parsed.scheme == "amqps") {
        return MakeAmqpTransport(parsed, exitSpool);
    }
    parsed.Refuse("unknown scheme \"" + parsed.scheme + "\"; known: memory, stdout, file, mqtt, mqtts, amqp, amqps");
}

std::shared_ptr<CTransport> CurrentTransport()
{
    CRegistry& registry = Registry();
    const std::lock_guard<std::mutex> lock(registry.mutex);
    return InUse(registry);
}

std::shared_ptr<CTransport> ReplaceTransport(std::shared_ptr<CTransport> transport, std::string url,
                                             std::string* replacedUrl)
{
    CRegistry& registry = Registry();
    const std::lock_guard<std::mutex> lock(registry.mutex);
    registry.transport.swap(transport);
    if (replacedUrl != nullptr) {
        replacedUrl->swap(registry.url);
    }
    registry.url = std::move(url);
    registry.generation.fetch_add(1, std::memory_order_release);
    return transport;
}

} // namespace qel::messaging
