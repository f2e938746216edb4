// Transports for tests: the memory transport installed for one test, and a
// transport that fails every send in a chosen way.
#ifndef VXMETRICS_TESTS_CAPTURING_TRANSPORT_H
#define VXMETRICS_TESTS_CAPTURING_TRANSPORT_H

#include "messaging/interface/transportregistry.h"

#include <qel/messaging.h>

#include <memory>
#include <string>
#include <vector>

namespace qel::testing {

// Not derived from std::exception.
struct CForeignFailure {
    int code;
};

class CThrowingTransport final : public messaging::CTransport {
public:
    enum class Mode { standard, foreign };

    CThrowingTransport(Mode mode, std::string what) : mode(mode), what(std::move(what)) {}

    int attempts = 0;

protected:
    void DoSend(messaging::SentMessage) override;
    bool DoFlush(std::chrono::milliseconds) override { return true; }
    bool DoShutdown(std::chrono::milliseconds) override { return true; }

private:
    Mode mode;
    std::string what;
};

// Puts `transport` in use for the life of the object, then restores the one
// it replaced. Starts with nothing captured.
class CTransportScope {
public:
    explicit CTransportScope(std::shared_ptr<messaging::CTransport> transport);
    ~CTransportScope();
    CTransportScope(const CTransportScope&) = delete;
    CTransportScope& operator=(const CTransportScope&) = delete;

private:
    std::shared_ptr<messaging::CTransport> replaced;
};

// The memory transport, in use for the life of the object.
class CMemoryScope : public CTransportScope {
public:
    CMemoryScope();
};

} // namespace qel::testing

#endif
