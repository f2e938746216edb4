#include "messaging/transportregistry.h"

#include "messaging/filetransport.h"
#include "forksafety.h"
#include "messaging/memorytransport.h"
#include "messaging/messagingsettings.h"
#include "messaging/mqtttransport.h"
#include "messaging/stdouttransport.h"
#include "messaging/transporturl.h"

#include <mutex>
#include <vector>
#include <stdexcept>

namespace qel::messaging {

namespace {

struct CRegistry {
    std::mutex mutex;
    std::shared_ptr<CTransport> transport;
    std::string url; // what the transport was made from; empty: the environment
    std::vector<std::shared_ptr<CTransport>> orphans; // left by the parents of a forked child
};

// Never destroyed: metrics objects with static storage may send during exit.
CRegistry& Registry()
{
    static CRegistry* registry = [] {
        platform::EnsureForkSafety();
        return new CRegistry;
    }();
    return *registry;
}

} // namespace

CForkHooks TransportRegistryForkHooks()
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
                registry.mutex.unlock();
            }};
}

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
    parsed.Refuse("unknown scheme \"" + parsed.scheme + "\"; known: memory, stdout, file, mqtt, mqtts");
}

std::shared_ptr<CTransport> CurrentTransport()
{
    CRegistry& registry = Registry();
    const std::lock_guard<std::mutex> lock(registry.mutex);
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

std::shared_ptr<CTransport> ReplaceTransport(std::shared_ptr<CTransport> transport, std::string url)
{
    CRegistry& registry = Registry();
    const std::lock_guard<std::mutex> lock(registry.mutex);
    registry.transport.swap(transport);
    registry.url = std::move(url);
    return transport;
}

} // namespace qel::messaging
