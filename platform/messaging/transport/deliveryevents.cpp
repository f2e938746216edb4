#include "messaging/transport/deliveryevents.h"

#include "forksafety.h"
#include "messaging/transport/forkorder.h"
#include "messaging/url/messagingsettings.h"

#include <unistd.h>

#include <memory>
#include <mutex>

namespace qel::messaging {

namespace {

struct CEventState {
    std::mutex mutex;
    std::shared_ptr<const DeliveryEventHandler> handler;
    bool chosen = false; // set by the application, or read from the environment
    std::string lastError;
    std::uint64_t losses = 0; // messages lost since the process started
    std::string lastLoss;
};

// How many losses this thread's last Flush had seen.
thread_local std::uint64_t lossesSeen = 0;

// Never destroyed: transports report while the process exits.
CEventState& State()
{
    static CEventState* state = new CEventState;
    return *state;
}

bool IsFailure(DeliveryEventKind kind)
{
    return kind != DeliveryEventKind::reconnected && kind != DeliveryEventKind::spooledAtExit;
}

// One write per event, so that lines from several threads never mix.
void WriteToStandardError(const DeliveryEvent& event)
{
    const std::string line = std::string("vxmetrics: ") + DeliveryEventName(event.kind) + ": " + event.text + "\n";
    for (std::size_t written = 0; written < line.size();) {
        const ssize_t count = write(STDERR_FILENO, line.data() + written, line.size() - written);
        if (count <= 0) {
            return;
        }
        written += static_cast<std::size_t>(count);
    }
}

} // namespace

static CForkHooks DeliveryEventsForkHooks()
{
    return {[] { State().mutex.lock(); }, [] { State().mutex.unlock(); },
            [] {
                CEventState& state = State();
                state.lastError.clear(); // the parent's, as its losses are
                state.lastLoss.clear();
                // The child's one thread is the one that forked: its Flush
                // answers for the child's losses alone.
                lossesSeen = state.losses;
                state.mutex.unlock();
            }};
}
const platform::CForkHooksRegistration deliveryEventsForkHooksRegistered{forkOrderDeliveryEvents, DeliveryEventsForkHooks()};

const char* DeliveryEventName(DeliveryEventKind kind)
{
    switch (kind) {
    case DeliveryEventKind::connectionLost:
        return "connection lost";
    case DeliveryEventKind::connectionRefused:
        return "connection refused";
    case DeliveryEventKind::reconnected:
        return "reconnected";
    case DeliveryEventKind::credentialsRefused:
        return "credentials refused";
    case DeliveryEventKind::messageRefused:
        return "message refused";
    case DeliveryEventKind::messageDeferred:
        return "message deferred";
    case DeliveryEventKind::spooledAtExit:
        return "spooled at exit";
    case DeliveryEventKind::failed:
        return "failed";
    }
    return "event";
}

void ReportDeliveryEvent(DeliveryEventKind kind, std::string text, std::uint64_t messages)
{
    CEventState& state = State();
    std::shared_ptr<const DeliveryEventHandler> handler;
    {
        const std::lock_guard<std::mutex> lock(state.mutex);
        if (!state.chosen) {
            state.chosen = true;
            if (ReadMessagingSettings().log == "stderr") {
                state.handler = std::make_shared<const DeliveryEventHandler>(&WriteToStandardError);
            }
        }
        if (IsFailure(kind)) {
            state.lastError = text;
        }
        handler = state.handler;
    }
    if (handler) {
        // Outside the lock: the handler may set another handler, or send.
        // What it throws goes no further: the thread that tells is a
        // transport's, or one in a call that promises not to throw.
        try {
            (*handler)(DeliveryEvent{kind, messages, std::move(text)});
        } catch (...) {
        }
    }
}

void CountLoss(std::uint64_t messages, const std::string& why)
{
    CEventState& state = State();
    const std::lock_guard<std::mutex> lock(state.mutex);
    state.losses += messages;
    state.lastLoss = why;
    state.lastError = why;
}

bool TakeLossSinceLastFlush() noexcept
{
    CEventState& state = State();
    const std::lock_guard<std::mutex> lock(state.mutex);
    const bool lost = state.losses != lossesSeen;
    lossesSeen = state.losses;
    if (lost) {
        try {
            state.lastError = state.lastLoss;
        } catch (...) {
            // The error as it was: the loss's own text, most likely.
        }
    }
    return lost;
}

void KeepDeliveryError(const std::string& text) noexcept
{
    CEventState& state = State();
    const std::lock_guard<std::mutex> lock(state.mutex);
    try {
        state.lastError = text;
    } catch (...) {
        state.lastError.clear(); // no memory for the text
    }
}

void InstallDeliveryEventHandler(DeliveryEventHandler handler)
{
    CEventState& state = State();
    // Made before the lock, and the only thing that may fail: out of memory,
    // no handler is set (none is better than one the application replaced).
    std::shared_ptr<const DeliveryEventHandler> made;
    try {
        if (handler) {
            made = std::make_shared<const DeliveryEventHandler>(std::move(handler));
        }
    } catch (...) {
    }
    const std::lock_guard<std::mutex> lock(state.mutex);
    state.chosen = true;
    state.handler = std::move(made);
}

std::string LastDeliveryError()
{
    CEventState& state = State();
    const std::lock_guard<std::mutex> lock(state.mutex);
    try {
        return state.lastError;
    } catch (...) {
        return std::string(); // no memory for the copy
    }
}

} // namespace qel::messaging
