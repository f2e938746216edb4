#include "messaging/pahoclient.h"

#include "textconversion.h"
#include "utf16.h"

#include <MQTTAsync.h>
#include <MQTTProperties.h>
#include <MQTTReasonCodes.h>

#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace qel::messaging {

namespace {

// Messages go to Paho only while connected, no more than the broker takes
// unacknowledged (its receive maximum): Paho does not wake up for a message
// that waits for room in flight until something else happens, which would
// drain a backlog at a trickle. Until the broker has said, mosquitto's
// default (pahoStartWindow).
//
// Paho queues what it is given while disconnected (and does when the
// connection goes with messages still queued), but its MQTTAsync_destroy
// loses track of such a queue (fixed after Paho 1.3.13); the
// delivery core holds them meanwhile.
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

// A Paho callback context names the client (high 16 bits) and, for a
// message, the core's key (low 48 bits). Keys are unique in the process, so
// a late report for a client that is gone, or whose id was given out again,
// never matches a message it did not send.
static_assert(sizeof(std::uintptr_t) >= 8, "callback contexts need 64-bit pointers");
constexpr int keyBits = 48;
constexpr std::uint64_t keyMask = (std::uint64_t{1} << keyBits) - 1;

void* Context(std::uint16_t id, std::uint64_t key)
{
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>((std::uint64_t{id} << keyBits) | (key & keyMask)));
}

// Every live client by id. Reports from Paho's threads find their client
// here and run outside the lock (they may call into Paho, which must not
// wait for a lock held across its own callbacks); a client that unregisters
// waits for those running and receives none after that.
struct CLiveClient {
    CPahoClient* client;
    std::size_t reportsRunning = 0;
    bool leaving = false;
};

struct CLiveClients {
    std::mutex mutex;
    std::condition_variable reportDone;
    std::map<std::uint16_t, CLiveClient> byId;
    std::uint16_t lastId = 0;
};

// Paho runs every client on threads of its own, shared by the process and
// started with the first connect. A forked child has none of them while
// Paho's state says they run (and a lock of Paho's may be held), so no client
// of Paho's can work there: once a client started connecting, children
// keep their MQTT metrics in the spool instead.
std::atomic<bool> pahoThreadsStarted{false};
bool pahoUnusable = false; // this process is such a child

// Never destroyed: reports may arrive while the process exits.
CLiveClients& Live()
{
    static CLiveClients* live = new CLiveClients;
    return *live;
}

std::uint16_t Register(CPahoClient* client)
{
    CLiveClients& live = Live();
    const std::lock_guard<std::mutex> lock(live.mutex);
    for (int tries = 0; tries < 65536; ++tries) {
        const std::uint16_t id = ++live.lastId;
        if (id != 0 && live.byId.count(id) == 0) {
            live.byId.emplace(id, CLiveClient{client});
            return id;
        }
    }
    throw std::runtime_error("too many MQTT transports in this process");
}

void Unregister(std::uint16_t id)
{
    CLiveClients& live = Live();
    std::unique_lock<std::mutex> lock(live.mutex);
    const auto found = live.byId.find(id);
    if (found != live.byId.end()) {
        found->second.leaving = true;
        live.reportDone.wait(lock, [&] { return found->second.reportsRunning == 0; });
        live.byId.erase(found);
    }
}

std::string RandomHex()
{
    std::uint32_t value = 0;
    if (getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) {
        static std::atomic<std::uint32_t> made{0};
        value = static_cast<std::uint32_t>(std::time(nullptr)) ^ static_cast<std::uint32_t>(getpid()) ^ ++made;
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

bool PahoCanRunHere() { return !pahoUnusable; }

CForkHooks PahoClientsForkHooks()
{
    return {[] { Live().mutex.lock(); }, [] { Live().mutex.unlock(); },
            [] {
                CLiveClients& live = Live();
                // The parent's clients are not this process's: their
                // reports will not come.
                live.byId.clear();
                pahoUnusable = pahoUnusable || pahoThreadsStarted.load();
                live.mutex.unlock();
            }};
}

// Paho's callbacks: each finds its client by the id in its context.
struct CPahoCallbacks {
    template <typename Handler>
    static void Dispatch(void* context, Handler&& handler)
    {
        const auto value = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(context));
        const auto id = static_cast<std::uint16_t>(value >> keyBits);
        CLiveClients& live = Live();
        std::unique_lock<std::mutex> lock(live.mutex);
        const auto found = live.byId.find(id);
        if (found == live.byId.end() || found->second.leaving) {
            return;
        }
        CLiveClient& entry = found->second; // stays until reportsRunning is 0 again
        ++entry.reportsRunning;
        lock.unlock();
        struct CDone {
            CLiveClients& live;
            CLiveClient& entry;
            ~CDone()
            {
                const std::lock_guard<std::mutex> relock(live.mutex);
                if (--entry.reportsRunning == 0 && entry.leaving) {
                    live.reportDone.notify_all();
                }
            }
        } done{live, entry};
        handler(*entry.client, value & keyMask);
    }

    // Also after an automatic reconnect, which tells nothing of the broker.
    static void Connected(void* context, char*)
    {
        Dispatch(context, [](CPahoClient& client, std::uint64_t) { client.events.Connected(0); });
    }

    static void ConnectSucceeded(void* context, MQTTAsync_successData5* data)
    {
        std::size_t receiveMaximum = 65535; // when the broker names none
        if (data != nullptr && MQTTProperties_hasProperty(&data->properties, MQTTPROPERTY_CODE_RECEIVE_MAXIMUM)) {
            const int value = MQTTProperties_getNumericValue(&data->properties, MQTTPROPERTY_CODE_RECEIVE_MAXIMUM);
            receiveMaximum = value > 0 ? static_cast<std::size_t>(value) : 1;
        }
        Dispatch(context, [&](CPahoClient& client, std::uint64_t) { client.events.Connected(receiveMaximum); });
    }

    static void ConnectFailed(void* context, MQTTAsync_failureData5* data)
    {
        const int reasonCode = data != nullptr ? static_cast<int>(data->reasonCode) : 0;
        const int code = data != nullptr ? data->code : MQTTASYNC_FAILURE;
        const std::string message = data != nullptr && data->message != nullptr ? data->message : "";
        Dispatch(context,
                 [&](CPahoClient& client, std::uint64_t) { client.OnConnectFailed(reasonCode, code, message); });
    }

    static void ConnectionLost(void* context, char*)
    {
        Dispatch(context, [](CPahoClient& client, std::uint64_t) { client.events.ConnectionLost(); });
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
        Dispatch(context, [](CPahoClient& client, std::uint64_t key) { client.events.Confirmed(key); });
    }

    static void PublishFailed(void* context, MQTTAsync_failureData5* data)
    {
        const int reasonCode = data != nullptr ? static_cast<int>(data->reasonCode) : 0;
        const int packetType = data != nullptr ? data->packet_type : 0;
        Dispatch(context, [&](CPahoClient& client, std::uint64_t key) {
            client.OnPublishFailed(key, reasonCode, packetType);
        });
    }

    static int TlsError(const char* text, std::size_t length, void* context)
    {
        const std::string line = text != nullptr ? std::string(text, length) : std::string();
        Dispatch(context, [&](CPahoClient& client, std::uint64_t) { client.OnTlsError(line); });
        return 0;
    }
};

CPahoClient::CPahoClient(const CMqttSettings& settings, CBrokerEvents& events)
    : settings(settings), events(events), id(Register(this))
{
    MQTTAsync_createOptions create = MQTTAsync_createOptions_initializer5;
    create.sendWhileDisconnected = 1;
    create.allowDisconnectedSendAtAnyTime = 1;
    create.maxBufferedMessages = static_cast<int>(2 * pahoMaxWindow); // never the limit: the core's is
    create.deleteOldestMessages = 0;
    create.restoreMessages = 0;
    const std::string clientId = ClientId();
    const std::string serverUri =
        std::string(settings.tls ? "ssl://" : "tcp://") + settings.host + ":" + std::to_string(settings.port);
    MQTTAsync handle = nullptr;
    int rc = MQTTAsync_createWithOptions(&handle, serverUri.c_str(), clientId.c_str(), MQTTCLIENT_PERSISTENCE_NONE,
                                         nullptr, &create);
    if (rc == MQTTASYNC_SUCCESS) {
        client = handle;
        void* const context = Context(id, 0);
        rc = MQTTAsync_setCallbacks(client, context, &CPahoCallbacks::ConnectionLost,
                                    &CPahoCallbacks::MessageArrived, nullptr);
        if (rc == MQTTASYNC_SUCCESS) {
            rc = MQTTAsync_setConnected(client, context, &CPahoCallbacks::Connected);
        }
    }
    if (rc != MQTTASYNC_SUCCESS) {
        if (client != nullptr) {
            client = nullptr;
            MQTTAsync_destroy(&handle);
        }
        Unregister(id);
        throw std::runtime_error("cannot make the MQTT client for " + settings.masked + ": " + PahoError(rc));
    }
}

CPahoClient::~CPahoClient() { Disconnect(); }

// An address as an MQTT topic name, or why it cannot be one.
void CPahoClient::WireAddress(const std::u16string& address, const char* what, std::string& topic) const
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

void CPahoClient::Starting()
{
    // From here on Paho may be at work in this process.
    pahoThreadsStarted = true;
}

bool CPahoClient::Connect()
{
    MQTTAsync_connectOptions options = MQTTAsync_connectOptions_initializer5;
    options.keepAliveInterval = settings.keepAliveSeconds;
    options.cleanstart = 1;
    options.connectTimeout = connectTimeoutSeconds;
    options.automaticReconnect = 1;
    options.minRetryInterval = pahoMinRetrySeconds;
    options.maxRetryInterval = pahoMaxRetrySeconds;
    options.onSuccess5 = &CPahoCallbacks::ConnectSucceeded;
    options.onFailure5 = &CPahoCallbacks::ConnectFailed;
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
        ssl.ssl_error_cb = &CPahoCallbacks::TlsError;
        ssl.ssl_error_context = Context(id, 0);
        options.ssl = &ssl;
    }
    return MQTTAsync_connect(client, &options) == MQTTASYNC_SUCCESS;
}

bool CPahoClient::Publish(std::uint64_t key, const CWireMessage& wire)
{
    MQTTAsync_message out = MQTTAsync_message_initializer;
    out.payload = const_cast<char*>(wire.payload.data());
    out.payloadlen = static_cast<int>(wire.payload.size());
    out.qos = settings.qos;
    out.retained = 0;
    if (!wire.replyAddress.empty()) {
        MQTTProperty property{};
        property.identifier = MQTTPROPERTY_CODE_RESPONSE_TOPIC;
        property.value.data.data = const_cast<char*>(wire.replyAddress.data());
        property.value.data.len = static_cast<int>(wire.replyAddress.size());
        MQTTProperties_add(&out.properties, &property);
    }
    MQTTAsync_responseOptions response = MQTTAsync_responseOptions_initializer;
    response.onSuccess5 = &CPahoCallbacks::Published;
    response.onFailure5 = &CPahoCallbacks::PublishFailed;
    response.context = Context(id, key);
    const int rc = MQTTAsync_sendMessage(client, wire.destination.c_str(), &out, &response);
    MQTTProperties_free(&out.properties);
    return rc == MQTTASYNC_SUCCESS;
}

void CPahoClient::Disconnect()
{
    if (registered) {
        registered = false;
        Unregister(id);
    }
    if (client != nullptr) {
        MQTTAsync handle = client;
        client = nullptr;
        MQTTAsync_destroy(&handle);
    }
}

void CPahoClient::OnConnectFailed(int reasonCode, int code, const std::string& message)
{
    // MQTT 5 refusals come in either field, depending on the Paho version.
    if (IsCredentialRefusal(code) || IsCredentialRefusal(reasonCode)) {
        events.ConnectFailed("the broker at " + settings.masked + " refused the credentials: " +
                                 RefusalReason(IsCredentialRefusal(code) ? code : reasonCode),
                             true);
        return;
    }
    // Paho tries again by itself (automatic reconnect covers the first
    // connect too), with its own backoff.
    const std::string why = !message.empty() ? message : reasonCode > 0 ? RefusalReason(reasonCode) : PahoError(code);
    events.ConnectFailed("cannot connect to " + settings.masked + ": " + why, false);
}

void CPahoClient::OnPublishFailed(std::uint64_t key, int reasonCode, int packetType)
{
    const bool answeredByBroker =
        packetType == packetPuback || packetType == packetPubrec || packetType == packetPubcomp;
    if (answeredByBroker && IsPermanentRefusal(reasonCode)) {
        events.Refused(key, RefusalKind::forGood,
                       RefusalReason(reasonCode) + ", reason code " + std::to_string(reasonCode));
        return;
    }
    // Lost on the way (typically the connection went before the
    // acknowledgement), or refused for now (quota exceeded, say).
    events.Refused(key,
                   answeredByBroker && reasonCode >= MQTTREASONCODE_UNSPECIFIED_ERROR ? RefusalKind::later
                                                                                      : RefusalKind::lost,
                   std::string());
}

void CPahoClient::OnTlsError(const std::string& text)
{
    const std::string reason = TlsReason(text);
    // A certificate that does not pass stays so until someone changes it:
    // say so to the senders rather than let messages pile up unexplained.
    // The failed connect that follows reports it.
    if (!reason.empty() && reason.find("certificate") != std::string::npos) {
        events.SendsRefused("the TLS connection to " + settings.masked + " failed: " + reason);
    }
}

} // namespace qel::messaging
