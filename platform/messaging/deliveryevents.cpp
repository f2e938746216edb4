/*
 * Passes delivery events to one process-wide handler and remembers the text of the last failure.
 * The handler is what SetDeliveryEventHandler was given or, when the first event comes before any
 * such call, the standard error writer if the settings ask for it. One mutex guards the handler,
 * the choice and the last error, and it is released before the handler runs.
 */
#include "messaging/deliveryevents.h"

#include "forksafety.h"
#include "messaging/messagingsettings.h"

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
};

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
    // A write may take only part of the line, so the rest is sent again from where it stopped; an
    // error drops what is left.
    for (std::size_t written = 0; written < line.size();) {
        const ssize_t count = write(STDERR_FILENO, line.data() + written, line.size() - written);
        if (count <= 0) {
            return;
        }
        written += static_cast<std::size_t>(count);
    }
}

} // namespace

// Holding the mutex across the fork keeps the child from inheriting it locked by a thread that
// does not exist there. Parent and child each unlock their own copy.
CForkHooks DeliveryEventsForkHooks()
{
    return {[] { State().mutex.lock(); }, [] { State().mutex.unlock(); },
            [] {
                State().lastError.clear(); // the parent's
                State().mutex.unlock();
            }};
}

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
    // A reference of its own keeps the handler alive through the call even if another thread
    // replaces it meanwhile.
    std::shared_ptr<const DeliveryEventHandler> handler;
    {
        const std::lock_guard<std::mutex> lock(state.mutex);
        if (!state.chosen) {
            state.chosen = true;
            if (ReadMessagingSettings().log == "stderr") {
                state.handler = std::make_shared<const DeliveryEventHandler>(&WriteToStandardError);
            }
        }
        // Copied here, because the text is moved into the event further down.
        if (IsFailure(kind)) {
            state.lastError = text;
        }
        handler = state.handler;
    }
    if (handler) {
        // Outside the lock: the handler may set another handler, or send.
        (*handler)(DeliveryEvent{kind, messages, std::move(text)});
    }
}

void SetDeliveryEventHandler(DeliveryEventHandler handler)
{
    CEventState& state = State();
    const std::lock_guard<std::mutex> lock(state.mutex);
    // Set for an empty handler too, so that turning events off is not undone by the environment at
    // the next event.
    state.chosen = true;
    state.handler = handler ? std::make_shared<const DeliveryEventHandler>(std::move(handler)) : nullptr;
}

std::string GetLastDeliveryError()
{
    CEventState& state = State();
    const std::lock_guard<std::mutex> lock(state.mutex);
    return state.lastError;
}

} // namespace qel::messaging
