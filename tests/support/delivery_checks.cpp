#include "support/delivery_checks.h"

#include "messaging/transport.h"
#include "messaging/transportregistry.h"
#include "messaging/transporturl.h"
#include "textconversion.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

namespace qel::testing {

std::string RenderedDocument(const CVXMetricsw& metric)
{
    messaging::UseTransport("memory:");
    messaging::TakeSentMessages();
    metric.SendMetricsValue();
    const std::vector<messaging::SentMessage> sent = messaging::TakeSentMessages();
    return sent.size() == 1 ? platform::Utf16ToUtf8(sent[0].contents) : std::string();
}

messaging::MessagingStats CStatsDelta::Now() const
{
    const messaging::MessagingStats now = messaging::GetStats();
    messaging::MessagingStats delta;
    delta.handedOver = now.handedOver - start.handedOver;
    delta.delivered = now.delivered - start.delivered;
    delta.spooled = now.spooled - start.spooled;
    delta.failed = now.failed - start.failed;
    delta.pending = now.pending;
    delta.reconnects = now.reconnects - start.reconnects;
    return delta;
}

CEventLog::CEventLog()
{
    messaging::SetDeliveryEventHandler([this](const messaging::DeliveryEvent& event) {
        const std::lock_guard<std::mutex> lock(mutex);
        events.push_back(event);
        changed.notify_all();
    });
}

CEventLog::~CEventLog() { messaging::SetDeliveryEventHandler(nullptr); }

std::optional<messaging::DeliveryEvent> CEventLog::Take(messaging::DeliveryEventKind kind,
                                                         std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex);
    std::optional<messaging::DeliveryEvent> found;
    changed.wait_for(lock, timeout, [&] {
        for (auto it = events.begin(); it != events.end(); ++it) {
            if (it->kind == kind) {
                found = *it;
                events.erase(it);
                return true;
            }
        }
        return false;
    });
    return found;
}

std::size_t CEventLog::Count(messaging::DeliveryEventKind kind)
{
    const std::lock_guard<std::mutex> lock(mutex);
    return static_cast<std::size_t>(std::count_if(
        events.begin(), events.end(), [&](const messaging::DeliveryEvent& event) { return event.kind == kind; }));
}

int RaceShutdownsAgainstConnects(const std::string& url, int rounds, std::chrono::milliseconds bound)
{
    std::promise<int> result;
    std::future<int> finished = result.get_future();
    std::thread racer([&] {
        int late = 0;
        for (int round = 0; round < rounds; ++round) {
            const std::shared_ptr<messaging::CTransport> transport = messaging::MakeTransport(url);
            transport->Send({u"QEL/MFG/BACKEND/METRICS/MSG", u"", u"<metric/>"});
            std::this_thread::sleep_for(std::chrono::microseconds((round % 16) * 125));
            const auto started = std::chrono::steady_clock::now();
            transport->Shutdown(std::chrono::milliseconds(0));
            late += std::chrono::steady_clock::now() - started > bound ? 1 : 0;
        }
        result.set_value(late);
    });
    // A deadlocked shutdown never returns: nothing but the end of the
    // process can take the test further.
    if (finished.wait_for(std::chrono::seconds(60) + rounds * bound) != std::future_status::ready) {
        std::fprintf(stderr, "a shutdown of %s never ended: the shutdown and the connect deadlocked\n",
                     messaging::ParseTransportUrl(url).masked.c_str());
        std::abort();
    }
    racer.join();
    return finished.get();
}

} // namespace qel::testing
