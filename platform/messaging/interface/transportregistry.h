// The one process-wide transport that every messaging client hands over to.
#ifndef QEL_PLATFORM_MESSAGING_TRANSPORTREGISTRY_H
#define QEL_PLATFORM_MESSAGING_TRANSPORTREGISTRY_H

#include "messaging/transport/transport.h"

#include <memory>
#include <string>

namespace qel::messaging {

struct CThreadTransport;

// The transport in use, held for the calling thread while the lease lives,
// at no cost to other threads: each thread keeps its own hold on the
// transport in use and renews it only when the transport was replaced. A
// replaced transport stays alive while a lease on it lives. Throws what
// making the transport throws (an unknown or malformed QBUS_URL).
class CTransportLease {
public:
    CTransportLease();
    ~CTransportLease();
    CTransportLease(const CTransportLease&) = delete;
    CTransportLease& operator=(const CTransportLease&) = delete;

    CTransport* operator->() const { return transport; }

private:
    CThreadTransport* thread;
    CTransport* transport;
    // A lease taken while the thread holds another (a send from within a
    // send) holds the transport itself, leaving the thread's hold alone.
    std::shared_ptr<CTransport> nested;
};

// The transport in use, made on first use from QBUS_URL (or the default).
std::shared_ptr<CTransport> CurrentTransport();

// Makes a transport from its url; throws std::invalid_argument for an unknown
// or malformed one. Without `exitSpool`, a transport that would store what is
// undelivered at its end in a file spool keeps nothing (for a relay, whose
// messages are already in a spool), and a url that asks for it is refused.
std::shared_ptr<CTransport> MakeTransport(const std::string& url, bool exitSpool = true);

// Puts `transport` in use and returns the one it replaced (null if none was
// made yet). Later sends go to the new one at once. `url` is what it was
// made from: a forked child makes its own from it (from the environment
// when it is empty). With `replacedUrl`, the url of the one replaced is
// stored there. A null `transport` leaves the next send to make one from
// `url`.
std::shared_ptr<CTransport> ReplaceTransport(std::shared_ptr<CTransport> transport, std::string url = std::string(),
                                             std::string* replacedUrl = nullptr);

} // namespace qel::messaging

#endif
