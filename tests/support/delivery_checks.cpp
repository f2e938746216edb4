#include "support/delivery_checks.h"

#include "textconversion.h"

#include <algorithm>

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

} // namespace qel::testing
