#include "messaging/transportregistry.h"

#include "messaging/filetransport.h"
#include "messaging/memorytransport.h"
#include "messaging/messagingsettings.h"
#include "messaging/mqtttransport.h"
#include "messaging/stdouttransport.h"
#include "messaging/transporturl.h"

#include <mutex>
#include <stdexcept>

namespace qel::messaging {

namespace {

struct CRegistry {
    std::mutex mutex;
    std::shared_ptr<CTransport> transport;
};

// Never destroyed: metrics objects with static storage may send during exit.
CRegistry& Registry()
{
    static CRegistry* registry = new CRegistry;
    return *registry;
}

} // namespace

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
        const CMessagingSettings settings = ReadMessagingSettings();
        registry.transport = MakeTransport(settings.url.empty() ? DefaultTransportUrl(settings) : settings.url);
    }
    return registry.transport;
}

std::shared_ptr<CTransport> ReplaceTransport(std::shared_ptr<CTransport> transport)
{
    CRegistry& registry = Registry();
    const std::lock_guard<std::mutex> lock(registry.mutex);
    registry.transport.swap(transport);
    return transport;
}

} // namespace qel::messaging
