#include "messaging/transportregistry.h"

#include "messaging/memorytransport.h"
#include "messaging/messagingsettings.h"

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

std::shared_ptr<CTransport> MakeTransport(const std::string& url)
{
    const std::size_t colon = url.find(':');
    if (url.empty() || colon == std::string::npos) {
        throw std::invalid_argument("messaging transport url \"" + url +
                                    "\" has no scheme; expected for example \"memory:\"");
    }
    const std::string scheme = url.substr(0, colon);
    const std::string rest = url.substr(colon + 1);
    if (scheme == "memory") {
        if (!rest.empty()) {
            throw std::invalid_argument("messaging transport url \"" + url + "\": \"memory:\" takes no options");
        }
        return std::make_shared<CMemoryTransport>();
    }
    throw std::invalid_argument("messaging transport url \"" + url + "\" has an unknown scheme \"" + scheme +
                                "\"; known: memory");
}

std::shared_ptr<CTransport> CurrentTransport()
{
    CRegistry& registry = Registry();
    const std::lock_guard<std::mutex> lock(registry.mutex);
    if (!registry.transport) {
        const CMessagingSettings settings = ReadMessagingSettings();
        registry.transport = MakeTransport(settings.url.empty() ? DefaultTransportUrl() : settings.url);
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
