// The one process-wide transport that every messaging client hands over to.
#ifndef QEL_PLATFORM_MESSAGING_TRANSPORTREGISTRY_H
#define QEL_PLATFORM_MESSAGING_TRANSPORTREGISTRY_H

#include "messaging/transport.h"

#include <memory>
#include <string>

namespace qel::messaging {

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
// when it is empty).
std::shared_ptr<CTransport> ReplaceTransport(std::shared_ptr<CTransport> transport, std::string url = std::string());

} // namespace qel::messaging

#endif
