#include "messaging/memorytransport.h"

#include "forksafety.h"
#include "messaging/messagingstats.h"

#include <mutex>
#include <stdexcept>
#include <utility>

namespace qel::messaging {

namespace {

struct CStore {
    std::mutex mutex;
    std::vector<SentMessage> messages;
};

// Never destroyed: objects may still send while the process exits.
CStore& Store()
{
    static CStore* store = new CStore;
    return *store;
}

} // namespace

CForkHooks MemoryStoreForkHooks()
{
    return {[] { Store().mutex.lock(); }, [] { Store().mutex.unlock(); },
            [] {
                // What the parent captured is the parent's to read.
                Store().messages.clear();
                Store().mutex.unlock();
            }};
}

std::vector<SentMessage> CMemoryTransport::TakeAll()
{
    CStore& store = Store();
    std::vector<SentMessage> taken;
    const std::lock_guard<std::mutex> lock(store.mutex);
    taken.swap(store.messages);
    return taken;
}

void CMemoryTransport::DoSend(SentMessage message)
{
    CStore& store = Store();
    const std::lock_guard<std::mutex> lock(store.mutex);
    store.messages.push_back(std::move(message));
    ++StatsCounters().delivered;
}

bool CMemoryTransport::DoFlush(std::chrono::milliseconds) { return true; }

bool CMemoryTransport::DoShutdown(std::chrono::milliseconds) { return true; }

std::shared_ptr<CTransport> MakeMemoryTransport(const CTransportUrl& url)
{
    url.RequireKnownOptions({});
    if (!url.path.empty() || !url.host.empty()) {
        url.Refuse("\"memory:\" takes nothing more");
    }
    return std::make_shared<CMemoryTransport>();
}

} // namespace qel::messaging
