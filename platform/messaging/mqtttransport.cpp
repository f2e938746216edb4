#include "messaging/mqtttransport.h"

#include "messaging/deliveryevents.h"
#include "messaging/filetransport.h"
#include "forksafety.h"
#include "messaging/messagingsettings.h"
#include "messaging/messagingstats.h"
#include "textconversion.h"
#include "utf16.h"

#include <MQTTAsync.h>
#include <MQTTProperties.h>
#include <MQTTReasonCodes.h>

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

namespace qel::messaging {

namespace {

// How many messages are in Paho's hands at once; the rest wait in our own
// queue. No more than the broker takes unacknowledged (its receive maximum):
// Paho does not wake up for a message that waits for room in flight until
// something else happens, which would drain a backlog at a trickle. Until the
// broker has said, mosquitto's default.
//
// Messages go to Paho only while connected. Paho queues what it is given
// while disconnected (and does when the connection goes with messages still
// queued), but its MQTTAsync_destroy loses track of such a queue (Paho issue
// 1474, fixed after 1.3.13); ours holds them meanwhile.
constexpr std::size_t startWindow = 20;
constexpr std::size_t maxWindow = 1000;
constexpr std::size_t handOverBatch = 64;
// Messages done with are kept, this many at most and none that grew larger
// than a metric document is, to be filled again by later sends: a send then
// allocates nothing, and memory is not freed by one of Paho's threads into
// the heap that the senders allocate from at the same time.
constexpr std::size_t maxSpares = 1024;
constexpr std::size_t maxSpareBytes = 4096;
constexpr std::chrono::milliseconds handOverRetry{100};
constexpr std::chrono::milliseconds refusedRetry{1000};
constexpr std::chrono::milliseconds firstConnectBackoff{500};
constexpr std::chrono::milliseconds maxConnectBackoff{30000};
constexpr int pahoMinRetrySeconds = 1;
constexpr int pahoMaxRetrySeconds = 15;
constexpr int connectTimeoutSeconds = 10;

// MQTT control packet types, as Paho reports them with a failed publish.
constexpr int packetPuback = 4;
constexpr int packetPubrec = 5;
constexpr int packetPubcomp = 7;

// CONNACK return codes of MQTT 3.1.1, should a broker answer with them.
constexpr int v3BadCredentials = 4;
constexpr int v3NotAuthorized = 5;

// A Paho callback context names the transport (high 16 bits) and, for a
// message, its key (low 48 bits). Keys are unique in the process, so a late
// report for a transport that is gone, or whose id was given out again,
// never matches a message it did not send.
static_assert(sizeof(std::uintptr_t) >= 8, "callback contexts need 64-bit pointers");
constexpr int keyBits = 48;
constexpr std::uint64_t keyMask = (std::uint64_t{1} << keyBits) - 1;

std::uint64_t NextKey()
{
    static std::atomic<std::uint64_t> last{0};
    return (++last) & keyMask;
}

void* Context(std::uint16_t id, std::uint64_t key)
{
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>((std::uint64_t{id} << keyBits) | (key & keyMask)));
}

// Every live MQTT transport by id. Reports from Paho's threads find their
// transport here and run outside the lock (they may call into Paho, which
// must not wait for a lock held across its own callbacks); a transport that
// unregisters waits for those running and receives none after that. The exit
// handler reaches those that shared pointers own through `owners`.
struct CLiveTransport {
    CMqttTransport* transport;
    std::size_t reportsRunning = 0;
    bool leaving = false;
};

struct CLiveTransports {
    std::mutex mutex;
    std::condition_variable reportDone;
    std::map<std::uint16_t, CLiveTransport> byId;
    std::map<std::uint16_t, std::weak_ptr<CMqttTransport>> owners;
    std::uint16_t lastId = 0;
    bool exitHandlerRegistered = false;
    pid_t process = 0; // the one whose threads the transports run on
};

// Paho runs every client on threads of its own, shared by the process and
// started with the first connect. A forked child has none of them while
// Paho's state says they run (and a lock of Paho's may be held), so no client
// of Paho's can work there: once a transport started connecting, children
// keep their MQTT metrics in the spool instead.
std::atomic<bool> pahoThreadsStarted{false};
bool pahoUnusable = false; // this process is such a child

// Never destroyed: reports may arrive while the process exits.
CLiveTransports& Live()
{
    static CLiveTransports* live = new CLiveTransports;
    return *live;
}

void SpoolAtExit();

} // namespace

CForkHooks MqttTransportsForkHooks()
{
    return {[] { Live().mutex.lock(); }, [] { Live().mutex.unlock(); },
            [] {
                CLiveTransports& live = Live();
                // The parent's transports are not this process's: their
                // reports will not come, and the exit spool leaves them be.
                live.byId.clear();
                live.owners.clear();
                live.process = getpid();
                pahoUnusable = pahoUnusable || pahoThreadsStarted.load();
                live.mutex.unlock();
            }};
}

namespace {

std::uint16_t Register(CMqttTransport* transport)
{
    CLiveTransports& live = Live();
    const std::lock_guard<std::mutex> lock(live.mutex);
    for (int tries = 0; tries < 65536; ++tries) {
        const std::uint16_t id = ++live.lastId;
        if (id != 0 && live.byId.count(id) == 0) {
            live.byId.emplace(id, CLiveTransport{transport});
            return id;
        }
    }
    throw std::runtime_error("too many MQTT transports in this process");
}

void Unregister(std::uint16_t id)
{
    CLiveTransports& live = Live();
    std::unique_lock<std::mutex> lock(live.mutex);
    const auto found = live.byId.find(id);
    if (found != live.byId.end()) {
        found->second.leaving = true;
        live.reportDone.wait(lock, [&] { return found->second.reportsRunning == 0; });
        live.byId.erase(found);
    }
    live.owners.erase(id);
}

// Spools what every live transport still holds, after its bounded flush.
void SpoolAtExit()
{
    std::vector<std::shared_ptr<CMqttTransport>> transports;
    {
        CLiveTransports& live = Live();
        const std::lock_guard<std::mutex> lock(live.mutex);
        if (getpid() != live.process) {
            return; // a forked child that calls exit(): the threads are not here
        }
        for (const auto& owner : live.owners) {
            if (std::shared_ptr<CMqttTransport> transport = owner.second.lock()) {
                transports.push_back(std::move(transport));
            }
        }
    }
    for (const std::shared_ptr<CMqttTransport>& transport : transports) {
        transport->Shutdown(transport->ExitFlushBound());
    }
}

void RegisterExitHandler()
{
    CLiveTransports& live = Live();
    const std::lock_guard<std::mutex> lock(live.mutex);
    if (!live.exitHandlerRegistered) {
        live.process = getpid();
        live.exitHandlerRegistered = std::atexit(SpoolAtExit) == 0;
    }
}

std::string RandomHex()
{
    std::uint32_t value = 0;
    if (getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) {
        value = static_cast<std::uint32_t>(std::time(nullptr)) ^ static_cast<std::uint32_t>(getpid()) ^
                static_cast<std::uint32_t>(NextKey());
    }
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%08x", static_cast<unsigned>(value));
    return buffer;
}

std::string ClientId()
{
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') {
        std::snprintf(host, sizeof host, "unknown");
    }
    return "vxmetrics-" + std::string(host) + "-" + std::to_string(getpid()) + "-" + RandomHex();
}

// An address as an MQTT topic name, into `topic`, or why it cannot be one.
void TopicName(const std::u16string& address, const char* what, std::string& topic)
{
    const auto refuse = [&](const std::string& why) {
        throw std::invalid_argument(std::string(what) + " \"" + platform::Utf16ToUtf8(address) +
                                    "\" cannot be an MQTT topic: " + why);
    };
    if (address.empty()) {
        refuse("it is empty");
    }
    if (address.find(u'\0') != std::u16string::npos) {
        refuse("it holds a NUL");
    }
    if (address.find_first_of(u"+#") != std::u16string::npos) {
        refuse("it holds a wildcard (+ or #)");
    }
    if (!platform::IsWellFormedUtf16(address)) {
        refuse("it is not valid UTF-16");
    }
    platform::Utf16ToUtf8(address, topic);
    if (topic.size() > 65535) {
        refuse("it is longer than 65535 bytes");
    }
}

// The reason of an OpenSSL error line ("...:error:CODE:LIB:FUNC:REASON:FILE:LINE:").
std::string TlsReason(const std::string& line)
{
    std::vector<std::string> fields;
    std::size_t start = 0;
    while (true) {
        const std::size_t colon = line.find(':', start);
        fields.push_back(line.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
        if (colon == std::string::npos) {
            break;
        }
        start = colon + 1;
    }
    if (fields.size() > 5 && fields[1] == "error" && !fields[5].empty()) {
        return fields[5];
    }
    std::string text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

bool IsCredentialRefusal(int code)
{
    return code == MQTTREASONCODE_BAD_USER_NAME_OR_PASSWORD || code == MQTTREASONCODE_NOT_AUTHORIZED ||
           code == v3BadCredentials || code == v3NotAuthorized;
}

std::string RefusalReason(int code)
{
    if (code == v3BadCredentials) {
        return "Bad user name or password";
    }
    if (code == v3NotAuthorized) {
        return "Not authorized";
    }
    const char* text = MQTTReasonCode_toString(static_cast<MQTTReasonCodes>(code));
    return text != nullptr ? text : "reason code " + std::to_string(code);
}

// Publish refusals that no later attempt can change. Others (quota
// exceeded, packet identifier in use, an unspecified error) may pass later.
bool IsPermanentRefusal(int reasonCode)
{
    return reasonCode == MQTTREASONCODE_NOT_AUTHORIZED || reasonCode == MQTTREASONCODE_TOPIC_NAME_INVALID ||
           reasonCode == MQTTREASONCODE_PACKET_TOO_LARGE || reasonCode == MQTTREASONCODE_PAYLOAD_FORMAT_INVALID ||
           reasonCode == MQTTREASONCODE_RETAIN_NOT_SUPPORTED || reasonCode == MQTTREASONCODE_QOS_NOT_SUPPORTED;
}

std::string PahoError(int rc)
{
    const char* text = MQTTAsync_strerror(rc);
    return text != nullptr ? text : "error " + std::to_string(rc);
}

} // namespace

// Paho's callbacks: each finds its transport by the id in its context.
struct CMqttCallbacks {
    template <typename Handler>
    static void Dispatch(void* context, Handler&& handler)
    {
        const auto value = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(context));
        const auto id = static_cast<std::uint16_t>(value >> keyBits);
        CLiveTransports& live = Live();
        std::unique_lock<std::mutex> lock(live.mutex);
        const auto found = live.byId.find(id);
        if (found == live.byId.end() || found->second.leaving) {
            return;
        }
        CLiveTransport& entry = found->second; // stays until reportsRunning is 0 again
        ++entry.reportsRunning;
        lock.unlock();
        struct CDone {
            CLiveTransports& live;
            CLiveTransport& entry;
            ~CDone()
            {
                const std::lock_guard<std::mutex> relock(live.mutex);
                if (--entry.reportsRunning == 0 && entry.leaving) {
                    live.reportDone.notify_all();
                }
            }
        } done{live, entry};
        handler(*entry.transport, value & keyMask);
    }

    // Also after an automatic reconnect, which tells nothing of the broker.
    static void Connected(void* context, char*)
    {
        Dispatch(context, [](CMqttTransport& transport, std::uint64_t) { transport.OnConnected(0); });
    }

    static void ConnectSucceeded(void* context, MQTTAsync_successData5* data)
    {
        std::size_t receiveMaximum = 65535; // when the broker names none
        if (data != nullptr && MQTTProperties_hasProperty(&data->properties, MQTTPROPERTY_CODE_RECEIVE_MAXIMUM)) {
            const int value = MQTTProperties_getNumericValue(&data->properties, MQTTPROPERTY_CODE_RECEIVE_MAXIMUM);
            receiveMaximum = value > 0 ? static_cast<std::size_t>(value) : 1;
        }
        Dispatch(context,
                 [&](CMqttTransport& transport, std::uint64_t) { transport.OnConnected(receiveMaximum); });
    }

    static void ConnectFailed(void* context, MQTTAsync_failureData5* data)
    {
        const int reasonCode = data != nullptr ? static_cast<int>(data->reasonCode) : 0;
        const int code = data != nullptr ? data->code : MQTTASYNC_FAILURE;
        const std::string message = data != nullptr && data->message != nullptr ? data->message : "";
        Dispatch(context, [&](CMqttTransport& transport, std::uint64_t) {
            transport.OnConnectFailed(reasonCode, code, message);
        });
    }

    static void ConnectionLost(void* context, char*)
    {
        Dispatch(context, [](CMqttTransport& transport, std::uint64_t) { transport.OnConnectionLost(); });
    }

    // Nothing is subscribed; Paho insists on the callback all the same.
    static int MessageArrived(void*, char* topic, int, MQTTAsync_message* message)
    {
        MQTTAsync_freeMessage(&message);
        MQTTAsync_free(topic);
        return 1;
    }

    static void Published(void* context, MQTTAsync_successData5*)
    {
        Dispatch(context, [](CMqttTransport& transport, std::uint64_t key) { transport.OnPublished(key); });
    }

    static void PublishFailed(void* context, MQTTAsync_failureData5* data)
    {
        const int reasonCode = data != nullptr ? static_cast<int>(data->reasonCode) : 0;
        const int packetType = data != nullptr ? data->packet_type : 0;
        const int code = data != nullptr ? data->code : MQTTASYNC_FAILURE;
        Dispatch(context, [&](CMqttTransport& transport, std::uint64_t key) {
            transport.OnPublishFailed(key, reasonCode, packetType, code);
        });
    }

    static int TlsError(const char* text, std::size_t length, void* context)
    {
        const std::string line = text != nullptr ? std::string(text, length) : std::string();
        Dispatch(context, [&](CMqttTransport& transport, std::uint64_t) { transport.OnTlsError(line); });
        return 0;
    }
};

CMqttTransport::CMqttTransport(CMqttSettings settings)
    : settings(std::move(settings)), id(Register(this)), window(startWindow)
{
    try {
        MakeClient();
    } catch (...) {
        Unregister(id);
        throw;
    }
    // After the client, whose library sets up TLS with exit handlers of its
    // own: ours then runs first, while TLS still works.
    RegisterExitHandler();
}

std::shared_ptr<CMqttTransport> CMqttTransport::Make(CMqttSettings settings)
{
    auto transport = std::make_shared<CMqttTransport>(std::move(settings));
    CLiveTransports& live = Live();
    const std::lock_guard<std::mutex> lock(live.mutex);
    live.owners[transport->id] = transport;
    return transport;
}

void CMqttTransport::MakeClient()
{
    if (!settings.spoolFolder.empty()) {
        spool.emplace(settings.spoolFolder, settings.spoolLimits);
    }
    MQTTAsync_createOptions create = MQTTAsync_createOptions_initializer5;
    create.sendWhileDisconnected = 1;
    create.allowDisconnectedSendAtAnyTime = 1;
    create.maxBufferedMessages = static_cast<int>(2 * maxWindow); // never the limit: ours is
    create.deleteOldestMessages = 0;
    create.restoreMessages = 0;
    const std::string clientId = ClientId();
    MQTTAsync handle = nullptr;
    int rc = MQTTAsync_createWithOptions(&handle, settings.serverUri.c_str(), clientId.c_str(),
                                         MQTTCLIENT_PERSISTENCE_NONE, nullptr, &create);
    if (rc == MQTTASYNC_SUCCESS) {
        client = handle;
        void* const context = Context(id, 0);
        rc = MQTTAsync_setCallbacks(client, context, &CMqttCallbacks::ConnectionLost,
                                    &CMqttCallbacks::MessageArrived, nullptr);
        if (rc == MQTTASYNC_SUCCESS) {
            rc = MQTTAsync_setConnected(client, context, &CMqttCallbacks::Connected);
        }
    }
    if (rc != MQTTASYNC_SUCCESS) {
        if (client != nullptr) {
            client = nullptr;
            MQTTAsync_destroy(&handle);
        }
        throw std::runtime_error("cannot make the MQTT client for " + settings.masked + ": " + PahoError(rc));
    }
}

CMqttTransport::~CMqttTransport() { Shutdown(std::chrono::milliseconds(0)); }

void CMqttTransport::DoSend(SentMessage message)
{
    CWire wire;
    {
        const std::lock_guard<std::mutex> queue(incomingMutex);
        if (!spares.empty()) {
            wire = std::move(spares.back());
            spares.pop_back();
        }
    }
    if (!wire) {
        wire = std::make_shared<CWireMessage>();
    }
    // Converted here, on the sender's thread, where the document was just
    // written, and outside every lock. A message kept from before most
    // likely went where this one goes: its topic is checked already.
    if (wire->topic.empty() || wire->destination != message.destination) {
        wire->topic.clear(); // until it is checked
        TopicName(message.destination, "destination", wire->topic);
        wire->destination = message.destination;
    }
    if (message.replyAddress.empty()) {
        wire->responseTopic.clear();
    } else {
        TopicName(message.replyAddress, "reply address", wire->responseTopic);
    }
    platform::Utf16ToUtf8(message.contents, wire->payload);
    bool wake = false;
    {
        // Nothing else is done under this lock, and the worker and Paho's
        // threads take it only to take the queue as a whole.
        const std::lock_guard<std::mutex> queue(incomingMutex);
        if (closed) {
            throw std::runtime_error("the MQTT transport for " + settings.masked + " is shut down");
        }
        if (!refusal.empty()) {
            throw std::runtime_error(refusal);
        }
        const std::uint64_t count = accepted.load(std::memory_order_relaxed);
        const std::uint64_t buffered = count - finished.load(std::memory_order_acquire);
        if (buffered >= settings.maxBuffered) {
            throw std::runtime_error("MQTT send buffer full (" + std::to_string(buffered) +
                                     " messages waiting for " + settings.masked + ")");
        }
        if (!workerStarted) {
            // The connection is made on the first send, on the worker's
            // thread; from here on Paho may be at work in this process.
            pahoThreadsStarted = true;
            worker = std::thread([this] { Run(); });
            workerStarted = true;
        }
        // Only a message that finds the queue empty may need the worker:
        // behind others it is taken with them, and waking the worker for
        // each would cost a system call per send. (An acknowledgement takes
        // the queue too, but there may be none to come.)
        wake = workerAsleep && incoming.empty();
        workerAsleep = workerAsleep && !wake;
        incoming.push_back(std::move(wire));
        accepted.store(count + 1, std::memory_order_release);
        ++StatsCounters().pending;
    }
    if (wake) {
        // The worker holds `mutex` from saying it sleeps until it waits:
        // once this has it, the notification cannot come too early.
        { const std::lock_guard<std::mutex> lock(mutex); }
        workChanged.notify_one();
    }
}

bool CMqttTransport::DoFlush(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex);
    return idle.wait_for(lock, timeout, [this] { return finished.load() == accepted.load(); });
}

bool CMqttTransport::DoShutdown(std::chrono::milliseconds timeout)
{
    // The base runs this once, whoever calls Shutdown and however often.
    const bool delivered = DoFlush(timeout);

    std::vector<CWire> left;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        {
            const std::lock_guard<std::mutex> queue(incomingMutex);
            closed = true;
            for (CWire& wire : incoming) {
                waiting.push_back(std::move(wire));
            }
            incoming.clear();
        }
        // Those given to Paho first: they are the older ones.
        for (auto& entry : handed) {
            left.push_back(std::move(entry.second));
        }
        for (CWire& wire : waiting) {
            left.push_back(std::move(wire));
        }
        handed.clear();
        waiting.clear();
        Finish(left.size());
    }
    workChanged.notify_all();
    idle.notify_all();

    // Whatever the broker has not acknowledged goes to the spool; should the
    // acknowledgement still come, the message is merely there twice.
    CStatsCounters& stats = StatsCounters();
    bool allStored = true;
    std::uint64_t storedCount = 0;
    std::uint64_t lostCount = 0;
    std::string cause = spool ? std::string() : "there is no spool to keep them in (spool= is empty)";
    for (const CWire& wire : left) {
        bool stored = false;
        if (spool) {
            try {
                // Back to the text that was sent: the conversion loses
                // nothing (addresses are valid UTF-16; a lone surrogate in
                // the contents would be U+FFFD in the spool all the same).
                SentMessage message;
                platform::Utf8ToUtf16(wire->topic, message.destination);
                platform::Utf8ToUtf16(wire->responseTopic, message.replyAddress);
                platform::Utf8ToUtf16(wire->payload, message.contents);
                spool->Store(message);
                stored = true;
            } catch (const std::exception& failure) {
                cause = failure.what();
            }
        }
        ++(stored ? stats.spooled : stats.failed);
        ++(stored ? storedCount : lostCount);
        --stats.pending;
        allStored = allStored && stored;
    }
    if (storedCount > 0) {
        ReportDeliveryEvent(DeliveryEventKind::spooledAtExit,
                            std::to_string(storedCount) + " messages not yet delivered to " + settings.masked +
                                " were stored in the spool " + spool->Folder() + " for vxmetrics-relay",
                            storedCount);
    }
    if (lostCount > 0) {
        ReportDeliveryEvent(DeliveryEventKind::failed,
                            std::to_string(lostCount) + " messages not yet delivered to " + settings.masked +
                                " could not be stored either: " + cause,
                            lostCount);
    }

    Unregister(id);
    if (worker.joinable()) {
        worker.join();
    }
    if (client != nullptr) {
        MQTTAsync handle = client;
        client = nullptr;
        MQTTAsync_destroy(&handle);
    }
    return delivered || allStored;
}

void CMqttTransport::OnConnected(std::size_t receiveMaximum)
{
    bool reconnected = false;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (receiveMaximum > 0) {
            window = std::min(receiveMaximum, maxWindow);
            workChanged.notify_all();
        }
        if (connected) {
            return;
        }
        connected = true;
        workChanged.notify_all();
        if (lostSinceConnected) {
            ++StatsCounters().reconnects;
            lostSinceConnected = false;
            reconnected = true;
        }
        everConnected = true;
        connectDue = false;
        connectBackoff = std::chrono::milliseconds(0);
        SetRefusal(std::string());
        lastConnectProblem.clear();
    }
    if (reconnected) {
        ReportDeliveryEvent(DeliveryEventKind::reconnected, "connected to " + settings.masked + " again");
    }
}

void CMqttTransport::OnConnectionLost()
{
    std::size_t waitingCount = 0;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (!connected || closed) {
            return;
        }
        connected = false;
        lostSinceConnected = everConnected;
        waitingCount = static_cast<std::size_t>(accepted.load() - finished.load());
    }
    ReportDeliveryEvent(DeliveryEventKind::connectionLost,
                        "the connection to " + settings.masked + " was lost; " + std::to_string(waitingCount) +
                            " messages wait for it to come back");
}

bool CMqttTransport::IsNewConnectProblem(const std::string& text)
{
    if (text == lastConnectProblem) {
        return false;
    }
    lastConnectProblem = text;
    return true;
}

void CMqttTransport::OnConnectFailed(int reasonCode, int code, const std::string& message)
{
    DeliveryEventKind kind = DeliveryEventKind::connectionRefused;
    std::string text;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (connected || closed) {
            return;
        }
        // MQTT 5 refusals come in either field, depending on the Paho version.
        if (IsCredentialRefusal(code) || IsCredentialRefusal(reasonCode)) {
            text = "the broker at " + settings.masked + " refused the credentials: " +
                   RefusalReason(IsCredentialRefusal(code) ? code : reasonCode);
            kind = DeliveryEventKind::credentialsRefused;
            SetRefusal(text);
        } else if (!refusal.empty()) {
            text = refusal; // the certificate, told by the TLS report before this
        } else {
            text = "cannot connect to " + settings.masked + ": " +
                   (!message.empty() ? message : reasonCode > 0 ? RefusalReason(reasonCode) : PahoError(code));
        }
        if (!IsNewConnectProblem(text)) {
            return;
        }
    }
    // Paho tries again by itself (automatic reconnect covers the first
    // connect too), with its own backoff.
    ReportDeliveryEvent(kind, text);
}

void CMqttTransport::OnTlsError(const std::string& text)
{
    const std::lock_guard<std::mutex> lock(mutex);
    const std::string reason = TlsReason(text);
    if (reason.empty() || connected || closed) {
        return;
    }
    // A certificate that does not pass stays so until someone changes it:
    // say so to the senders rather than let messages pile up unexplained.
    // The failed connect that follows reports it.
    if (reason.find("certificate") != std::string::npos) {
        SetRefusal("the TLS connection to " + settings.masked + " failed: " + reason);
    }
}

void CMqttTransport::SetRefusal(std::string text)
{
    if (text != refusal) {
        const std::lock_guard<std::mutex> queue(incomingMutex);
        refusal = std::move(text);
    }
}

void CMqttTransport::ScheduleConnectRetry(std::unique_lock<std::mutex>&)
{
    connectBackoff =
        connectBackoff.count() == 0 ? firstConnectBackoff : std::min(connectBackoff * 2, maxConnectBackoff);
    connectDue = true;
    nextConnect = std::chrono::steady_clock::now() + connectBackoff;
    workChanged.notify_all();
}

void CMqttTransport::Release(std::map<std::uint64_t, CWire>::iterator found)
{
    // Kept for a later send unless enough are, or someone still reads it
    // (the hand-over that gave it to Paho).
    const CWireMessage& wire = *found->second;
    if (recycled.size() + sparesKept < maxSpares && found->second.use_count() == 1 &&
        wire.payload.capacity() + wire.topic.capacity() + wire.responseTopic.capacity() +
                2 * wire.destination.capacity() <=
            maxSpareBytes) {
        recycled.push_back(std::move(found->second));
    }
    handed.erase(found);
    --StatsCounters().pending;
    Finish(1);
}

void CMqttTransport::Finish(std::size_t count)
{
    const std::uint64_t done = finished.load(std::memory_order_relaxed) + count;
    finished.store(done, std::memory_order_release);
    if (done == accepted.load()) {
        idle.notify_all();
    }
}

void CMqttTransport::OnPublished(std::uint64_t key)
{
    {
        const std::lock_guard<std::mutex> lock(mutex);
        const auto found = handed.find(key);
        if (found == handed.end()) {
            return;
        }
        ++StatsCounters().delivered;
        Release(found);
        if (settings.qos == 0) {
            // Reported as soon as the message is written, by a Paho thread
            // that is then the busy one: the worker refills the slot from
            // its own core (measured faster than refilling it from here).
            workChanged.notify_all();
            return;
        }
    }
    HandOverFromCallback();
}

void CMqttTransport::HandOverFromCallback()
{
    // The slot a broker's acknowledgement frees is filled from here, on
    // Paho's thread: the round trip bounds the throughput, and waking the
    // worker for it would leave the slot empty for as long as the wake-up
    // takes.
    std::unique_lock<std::mutex> publishing(publishMutex, std::try_to_lock);
    if (!publishing.owns_lock()) {
        // The worker is handing over; this makes sure it looks again.
        workChanged.notify_one();
        return;
    }
    std::unique_lock<std::mutex> lock(mutex);
    TakeIncoming();
    if (!CanHandOver()) {
        return; // nothing waits, or the worker is timed to come back
    }
    HandOver(lock, 1);
    if (CanHandOver()) {
        workChanged.notify_one(); // more room than one message (the window grew)
    }
}

void CMqttTransport::TakeIncoming()
{
    // Behind what already waits they would wait all the same: taken only
    // when the line is empty, so that a send seldom finds the queue taken.
    if (!waiting.empty()) {
        return;
    }
    {
        const std::lock_guard<std::mutex> queue(incomingMutex);
        if (incoming.empty()) {
            return;
        }
        incoming.swap(taken); // both keep their capacity
        for (CWire& wire : recycled) {
            spares.push_back(std::move(wire));
        }
        sparesKept = spares.size();
    }
    recycled.clear();
    for (CWire& wire : taken) {
        waiting.push_back(std::move(wire));
    }
    taken.clear();
}

bool CMqttTransport::CanHandOver() const
{
    return connected && !closed && !waiting.empty() && handed.size() < window &&
           std::chrono::steady_clock::now() >= nextHandOver;
}

int CMqttTransport::Publish(std::uint64_t key, const CWireMessage& wire)
{
    MQTTAsync_message out = MQTTAsync_message_initializer;
    out.payload = const_cast<char*>(wire.payload.data());
    out.payloadlen = static_cast<int>(wire.payload.size());
    out.qos = settings.qos;
    out.retained = 0;
    if (!wire.responseTopic.empty()) {
        MQTTProperty property{};
        property.identifier = MQTTPROPERTY_CODE_RESPONSE_TOPIC;
        property.value.data.data = const_cast<char*>(wire.responseTopic.data());
        property.value.data.len = static_cast<int>(wire.responseTopic.size());
        MQTTProperties_add(&out.properties, &property);
    }
    MQTTAsync_responseOptions response = MQTTAsync_responseOptions_initializer;
    response.onSuccess5 = &CMqttCallbacks::Published;
    response.onFailure5 = &CMqttCallbacks::PublishFailed;
    response.context = Context(id, key);
    const int rc = MQTTAsync_sendMessage(client, wire.topic.c_str(), &out, &response);
    MQTTProperties_free(&out.properties);
    return rc;
}

void CMqttTransport::HandOver(std::unique_lock<std::mutex>& lock, std::size_t limit)
{
    struct CPublish {
        std::uint64_t key = 0;
        CWire wire;
    };
    std::array<CPublish, handOverBatch> batch;
    std::size_t count = 0;
    limit = std::min(limit, handOverBatch);
    while (!waiting.empty() && handed.size() < window && count < limit) {
        // A key of its own for each time a message is given to Paho: a late
        // report of an earlier attempt matches nothing.
        const std::uint64_t key = NextKey();
        const auto entry = handed.emplace(key, std::move(waiting.front())).first;
        waiting.pop_front();
        batch[count++] = CPublish{key, entry->second};
    }
    lock.unlock();
    std::array<std::uint64_t, handOverBatch> notTaken;
    std::size_t notTakenCount = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (Publish(batch[i].key, *batch[i].wire) != MQTTASYNC_SUCCESS) {
            notTaken[notTakenCount++] = batch[i].key;
        }
        batch[i].wire.reset(); // Paho has its own copy: an acknowledgement may keep the message for reuse
    }
    lock.lock();
    // Paho refused these at once (its buffer is full, say): they stay first
    // in line for a little while, and the worker comes back for them.
    for (std::size_t i = notTakenCount; i-- > 0;) {
        const auto found = handed.find(notTaken[i]);
        if (found != handed.end()) {
            waiting.push_front(std::move(found->second));
            handed.erase(found);
        }
    }
    if (notTakenCount != 0) {
        nextHandOver = std::chrono::steady_clock::now() + handOverRetry;
        workChanged.notify_all();
    }
}

void CMqttTransport::OnPublishFailed(std::uint64_t key, int reasonCode, int packetType, int)
{
    std::unique_lock<std::mutex> lock(mutex);
    const auto found = handed.find(key);
    if (found == handed.end()) {
        return;
    }
    const bool answeredByBroker =
        packetType == packetPuback || packetType == packetPubrec || packetType == packetPubcomp;
    if (answeredByBroker && IsPermanentRefusal(reasonCode)) {
        // The broker got the message and will never take it: sending it
        // again would only be refused again, and would hold back the rest.
        const std::string text = "the broker at " + settings.masked + " refused a message to " +
                                 found->second->topic + " for good (" + RefusalReason(reasonCode) +
                                 ", reason code " + std::to_string(reasonCode) + "); it is counted as failed";
        ++StatsCounters().failed;
        Release(found);
        workChanged.notify_all(); // a slot is free
        lock.unlock();
        ReportDeliveryEvent(DeliveryEventKind::messageRefused, text, 1);
        return;
    }
    // Lost on the way (typically the connection went before the
    // acknowledgement), or refused for now (quota exceeded, say): send it
    // again, first in line; after a refusal, not at once.
    waiting.push_front(std::move(found->second));
    handed.erase(found);
    if (answeredByBroker && reasonCode >= MQTTREASONCODE_UNSPECIFIED_ERROR) {
        nextHandOver = std::chrono::steady_clock::now() + refusedRetry;
    }
    workChanged.notify_all();
}

int CMqttTransport::StartConnect()
{
    MQTTAsync_connectOptions options = MQTTAsync_connectOptions_initializer5;
    options.keepAliveInterval = settings.keepAliveSeconds;
    options.cleanstart = 1;
    options.connectTimeout = connectTimeoutSeconds;
    options.automaticReconnect = 1;
    options.minRetryInterval = pahoMinRetrySeconds;
    options.maxRetryInterval = pahoMaxRetrySeconds;
    options.onSuccess5 = &CMqttCallbacks::ConnectSucceeded;
    options.onFailure5 = &CMqttCallbacks::ConnectFailed;
    options.context = Context(id, 0);
    if (settings.username) {
        options.username = settings.username->c_str();
    }
    if (settings.password) {
        options.password = settings.password->c_str();
    }
    MQTTAsync_SSLOptions ssl = MQTTAsync_SSLOptions_initializer;
    if (settings.tls) {
        ssl.enableServerCertAuth = 1;
        ssl.verify = 1; // the certificate must name the host
        ssl.trustStore = settings.caFile.empty() ? nullptr : settings.caFile.c_str();
        ssl.keyStore = settings.certFile.empty() ? nullptr : settings.certFile.c_str();
        ssl.privateKey = settings.keyFile.empty() ? nullptr : settings.keyFile.c_str();
        ssl.ssl_error_cb = &CMqttCallbacks::TlsError;
        ssl.ssl_error_context = Context(id, 0);
        options.ssl = &ssl;
    }
    return MQTTAsync_connect(client, &options);
}

void CMqttTransport::Run()
{
    std::unique_lock<std::mutex> lock(mutex);
    while (!closed) {
        const auto now = std::chrono::steady_clock::now();
        if (connectDue && now >= nextConnect && !connected) {
            connectDue = false;
            lock.unlock();
            const int rc = StartConnect();
            lock.lock();
            if (rc != MQTTASYNC_SUCCESS && !connected) {
                ScheduleConnectRetry(lock);
            }
            continue;
        }
        TakeIncoming();
        if (CanHandOver()) {
            lock.unlock();
            const std::lock_guard<std::mutex> publishing(publishMutex);
            lock.lock();
            if (CanHandOver()) {
                HandOver(lock, handOverBatch);
            }
            continue;
        }
        auto wakeUp = std::chrono::steady_clock::time_point::max();
        if (connectDue && !connected) {
            wakeUp = std::min(wakeUp, nextConnect);
        }
        if (connected && !waiting.empty() && handed.size() < window) {
            wakeUp = std::min(wakeUp, nextHandOver);
        }
        {
            const std::lock_guard<std::mutex> queue(incomingMutex);
            if (waiting.empty() && !incoming.empty()) {
                continue; // a send came meanwhile
            }
            workerAsleep = true;
        }
        if (wakeUp == std::chrono::steady_clock::time_point::max()) {
            workChanged.wait(lock);
        } else {
            workChanged.wait_until(lock, wakeUp);
        }
        const std::lock_guard<std::mutex> queue(incomingMutex);
        workerAsleep = false;
    }
}

namespace {

// For a url whose MQTT client cannot run in this process (see
// pahoThreadsStarted): every message goes to the spool, whole before the send
// returns, for vxmetrics-relay to deliver; the first send says so.
class CMqttChildSpool final : public CTransport {
public:
    CMqttChildSpool(std::string masked, CFileSpool spool)
        : masked(std::move(masked)), folder(spool.Folder()), files(std::move(spool))
    {
    }

protected:
    void DoSend(SentMessage message) override
    {
        if (!told.exchange(true)) {
            ReportDeliveryEvent(DeliveryEventKind::connectionRefused,
                                "this process is a fork of one whose MQTT client was running, and the client cannot "
                                "run in it: metrics for " + masked + " are stored in the spool " + folder +
                                    " for vxmetrics-relay");
        }
        files.Send(std::move(message));
    }
    bool DoFlush(std::chrono::milliseconds timeout) override { return files.Flush(timeout); }
    bool DoShutdown(std::chrono::milliseconds timeout) override { return files.Shutdown(timeout); }
    std::string Describe() const override { return "the MQTT transport for " + masked; }

private:
    std::string masked;
    std::string folder;
    CFileTransport files;
    std::atomic<bool> told{false};
};

} // namespace

std::shared_ptr<CTransport> MakeMqttTransport(const CTransportUrl& url, bool exitSpool)
{
    CMqttSettings settings;
    settings.masked = url.masked;
    settings.tls = url.scheme == "mqtts";
    if (settings.tls) {
        url.RequireKnownOptions({"qos", "max_buffered", "exit_flush_ms", "spool", "spool_fsync", "spool_max_files",
                                 "spool_max_bytes", "keepalive", "cafile", "certfile", "keyfile"});
    } else {
        url.RequireKnownOptions({"qos", "max_buffered", "exit_flush_ms", "spool", "spool_fsync", "spool_max_files",
                                 "spool_max_bytes", "keepalive"});
    }
    if (url.host.empty()) {
        url.Refuse("expected " + url.scheme + "://[user[:password]@]host[:port][?options]");
    }
    if (!url.path.empty() && url.path != "/") {
        url.Refuse("an MQTT url takes no path; the topic is the message destination");
    }

    const std::uint64_t qos = url.NumberOption("qos", 1);
    if (qos > 2) {
        url.Refuse("option " + url.OptionInError("qos") + " is not 0, 1 or 2");
    }
    settings.qos = static_cast<int>(qos);
    const std::uint64_t maxBuffered = url.NumberOption("max_buffered", settings.maxBuffered);
    if (maxBuffered == 0) {
        url.Refuse("option max_buffered must be at least 1");
    }
    settings.maxBuffered = static_cast<std::size_t>(
        std::min<std::uint64_t>(maxBuffered, std::numeric_limits<std::size_t>::max()));
    const std::uint64_t exitFlush = url.NumberOption("exit_flush_ms", 2000);
    settings.exitFlush = std::chrono::milliseconds(
        static_cast<std::chrono::milliseconds::rep>(std::min<std::uint64_t>(exitFlush, 24ull * 3600 * 1000)));
    const std::uint64_t keepAlive = url.NumberOption("keepalive", 60);
    if (keepAlive > 65535) {
        url.Refuse("option " + url.OptionInError("keepalive") + " is more than 65535 seconds");
    }
    settings.keepAliveSeconds = static_cast<int>(keepAlive);

    if (settings.tls) {
        settings.caFile = url.TextOption("cafile", "");
        settings.certFile = url.TextOption("certfile", "");
        settings.keyFile = url.TextOption("keyfile", "");
        if (!settings.keyFile.empty() && settings.certFile.empty()) {
            url.Refuse("option keyfile needs certfile");
        }
        for (const auto& file : {std::make_pair("cafile", settings.caFile),
                                 std::make_pair("certfile", settings.certFile),
                                 std::make_pair("keyfile", settings.keyFile)}) {
            if (!file.second.empty() && !std::ifstream(file.second).good()) {
                url.Refuse("option " + url.OptionInError(file.first) + " cannot be read");
            }
        }
    }

    const int port = url.port != 0 ? url.port : (settings.tls ? 8883 : 1883);
    const std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
    settings.serverUri = std::string(settings.tls ? "ssl://" : "tcp://") + host + ":" + std::to_string(port);

    const CMessagingSettings environment = ReadMessagingSettings();
    if (!url.user.empty() || url.hasPassword) {
        settings.username = url.user;
        if (url.hasPassword) {
            settings.password = url.password;
        }
    } else {
        settings.username = environment.username;
        settings.password = environment.password;
    }

    // The exit spool, pinned now like a file transport's folder.
    // The exit spool keeps the last copy of a message: its limits and
    // durability are the user's to choose, as for file:.
    settings.spoolLimits.fsync = url.FlagOption("spool_fsync", settings.spoolLimits.fsync);
    settings.spoolLimits.maxFiles = url.NumberOption("spool_max_files", settings.spoolLimits.maxFiles);
    settings.spoolLimits.maxBytes = url.NumberOption("spool_max_bytes", settings.spoolLimits.maxBytes);
    if (!exitSpool && url.options.count("spool") != 0) {
        url.Refuse("option spool is not taken here: what is not delivered stays where it came from");
    }
    const std::string spoolFolder = exitSpool ? url.TextOption("spool", environment.defaultSpoolFolder) : "";
    if (!spoolFolder.empty()) {
        CTransportUrl spoolUrl;
        spoolUrl.scheme = "file";
        spoolUrl.path = spoolFolder;
        spoolUrl.masked = "file:" + spoolFolder;
        settings.spoolFolder = MakeFileSpool(spoolUrl).Folder();
    }

    if (pahoUnusable) {
        if (settings.spoolFolder.empty()) {
            throw std::runtime_error("the MQTT client for " + settings.masked +
                                     " cannot run in this process, a fork of one whose MQTT client was running, "
                                     "and there is no spool (spool=) to keep its metrics in");
        }
        return std::make_shared<CMqttChildSpool>(settings.masked,
                                                 CFileSpool(settings.spoolFolder, settings.spoolLimits));
    }
    return CMqttTransport::Make(std::move(settings));
}

} // namespace qel::messaging
