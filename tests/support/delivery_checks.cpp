/*
 * Helpers for checking what became of sent messages. Some work through the process-wide transport,
 * counters and event handler, so tests that use them affect one another if they overlap.
 * RaceShutdownsAgainstConnects makes transports of its own on a second thread, and IdProblems
 * judges plain pairs of payload and id.
 */
#include "support/delivery_checks.h"

#include "messaging/transport/transport.h"
#include "messaging/interface/transportregistry.h"
#include "messaging/url/transporturl.h"
#include "textconversion.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <thread>

namespace qel::testing {

std::string RenderedDocument(const CVXMetricsw& metric)
{
    messaging::UseTransport("memory:");
    // Drops what was captured earlier, so that the one message expected below is this metric's.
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
        // The lock is shared with Take and Count, so events may come from another thread while a
        // test waits.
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
    // The condition itself removes the event it finds. It is tested before any waiting, so an
    // event already recorded is returned at once, and events of other kinds stay for later calls.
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

// Counts only events that Take has not removed.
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
            // Round 0 waits 0 microseconds, round 15 waits 1875, and round 16 starts again at 0.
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

bool IsMadeMessageId(const std::string& id)
{
    // 34 is 32 hex digits, the dash and one digit; 53 allows 20 digits, as many as the largest
    // unsigned 64-bit number has. The size is tested first, so reading positions 32 and 33 stays
    // in range.
    if (id.size() < 34 || id.size() > 53 || id[32] != '-' || id[33] == '0') {
        return false;
    }
    for (std::size_t index = 0; index < id.size(); ++index) {
        const char unit = id[index];
        const bool hex = (unit >= '0' && unit <= '9') || (unit >= 'a' && unit <= 'f');
        const bool digit = unit >= '0' && unit <= '9';
        if (index != 32 && !(index < 32 ? hex : digit)) {
            return false;
        }
    }
    return true;
}

std::string IdProblems(const std::vector<std::pair<std::string, std::string>>& arrived, std::size_t* repeats)
{
    std::map<std::string, std::string> idOfPayload;
    std::map<std::string, std::string> payloadOfId;
    std::string problems;
    int told = 0;
    std::size_t repeated = 0;
    const auto tell = [&](const std::string& text) {
        if (told++ < 5) {
            problems += text + "\n";
        }
    };
    for (const auto& [payload, id] : arrived) {
        const std::string shownPayload = payload.substr(0, 80);
        if (!IsMadeMessageId(id)) {
            tell("id \"" + id + "\" is not one the library makes, on " + shownPayload);
            // A malformed id enters neither map, so this copy doesn't count as a repeat.
            continue;
        }
        // emplace keeps the first id of a payload. For (p, x), (p, y), (q, x), the second pair is
        // a repeat with a differing id, and the third is told below because x already belongs to
        // p.
        const auto [first, fresh] = idOfPayload.emplace(payload, id);
        if (!fresh) {
            ++repeated;
            if (first->second != id) {
                tell("a repeat carries " + id + ", its first copy " + first->second + ": " + shownPayload);
            }
            continue;
        }
        const auto [other, freshId] = payloadOfId.emplace(id, payload);
        if (!freshId) {
            tell("two messages carry " + id + ": " + other->second.substr(0, 80) + " and " + shownPayload);
        }
    }
    if (repeats != nullptr) {
        *repeats = repeated;
    }
    return problems;
}

} // namespace qel::testing
