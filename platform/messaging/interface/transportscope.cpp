#include <qel/transportscope.h>

#include "messaging/interface/transportregistry.h"

#include <unistd.h>

#include <chrono>
#include <memory>

namespace qel::messaging {

struct CTransportScope::CSaved {
    std::shared_ptr<CTransport> transport; // null: none was made yet
    std::string url;                       // what it was made from; empty: the environment
    pid_t process = 0;                     // that put the scope's transport in use
};

CTransportScope::CTransportScope(const std::string& url) : saved(new CSaved)
{
    try {
        std::shared_ptr<CTransport> made = MakeTransport(url);
        saved->process = getpid();
        saved->transport = ReplaceTransport(std::move(made), url, &saved->url);
    } catch (...) {
        delete saved;
        throw;
    }
}

CTransportScope::~CTransportScope()
{
    try {
        if (getpid() != saved->process) {
            // The parent's transport has no threads here: kept, never
            // destroyed, and the child makes its own from the same url.
            new std::shared_ptr<CTransport>(std::move(saved->transport));
            saved->transport = nullptr;
        }
        const std::shared_ptr<CTransport> ended = ReplaceTransport(std::move(saved->transport), saved->url);
        if (ended) {
            ended->Shutdown(std::chrono::milliseconds(2000));
        }
    } catch (...) {
        // Out of memory: the scope's transport stays in use.
    }
    delete saved;
}

} // namespace qel::messaging
