// What the broker transports' tests share: the transport in use for a scope,
// the document a metric becomes, the counters' changes, and the delivery
// events of the process.
#ifndef QEL_TESTS_SUPPORT_DELIVERY_CHECKS_H
#define QEL_TESTS_SUPPORT_DELIVERY_CHECKS_H

#include <qel/messaging.h>
#include <qel/vxmetricsw.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qel::testing {

// The url in use for the life of the object; the memory transport after it,
// so that a broker transport is flushed and shut down while its broker runs.
class CTransportInUse {
public:
    explicit CTransportInUse(const std::string& url) { messaging::UseTransport(url); }
    ~CTransportInUse() { messaging::UseTransport("memory:"); }
    CTransportInUse(const CTransportInUse&) = delete;
    CTransportInUse& operator=(const CTransportInUse&) = delete;
};

// The document a metric becomes, as UTF-8: rendered through the memory
// transport, which leaves that transport in use.
std::string RenderedDocument(const CVXMetricsw& metric);

// Counter changes since the object was made (pending as it is now).
class CStatsDelta {
public:
    CStatsDelta() : start(messaging::GetStats()) {}
    messaging::MessagingStats Now() const;

private:
    messaging::MessagingStats start;
};

// Records the delivery events of the process for the life of the object.
class CEventLog {
public:
    CEventLog();
    ~CEventLog();
    CEventLog(const CEventLog&) = delete;
    CEventLog& operator=(const CEventLog&) = delete;

    // The first event of `kind` not yet taken, waiting for it up to `timeout`.
    std::optional<messaging::DeliveryEvent> Take(messaging::DeliveryEventKind kind,
                                                 std::chrono::milliseconds timeout = std::chrono::seconds(20));
    std::size_t Count(messaging::DeliveryEventKind kind);

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<messaging::DeliveryEvent> events;
};

// Empty when every message of `arrived` (its payload and its message id, as
// a consumer read them) carries an id as the library makes them
// ("<32 hex digits>-<n>"), every copy of one payload the same id and every
// other payload another id; else what is wrong, for the first few that are.
// `repeats` is set to how many copies came more than once.
std::string IdProblems(const std::vector<std::pair<std::string, std::string>>& arrived, std::size_t* repeats = nullptr);
// Whether `id` has the form of an id the library makes.
bool IsMadeMessageId(const std::string& id);

// Makes a transport from `url` `rounds` times, sends one message and shuts it
// down after a pause that grows from 0 to about 2 ms and starts again, so
// that the shutdown meets the connection at every stage of its making.
// Returns how many of those shutdowns took longer than `bound`; aborts the
// process if one never ends (a deadlock).
int RaceShutdownsAgainstConnects(const std::string& url, int rounds,
                                 std::chrono::milliseconds bound = std::chrono::seconds(1));

} // namespace qel::testing

#endif
