#include "messaging/mqtt/mosquittoclient.h"

#include "messaging/core/brokeraddress.h"

#include "messaging/spool/recordid.h"
#include "textconversion.h"
#include "threadname.h"
#include "utf16.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <vector>

namespace qel::messaging {

namespace {

// A connection attempt that has not been answered in this time is given up.
constexpr std::chrono::seconds connectTimeout{10};
// How long the connection thread waits for traffic with the session up:
// libmosquitto cuts the wait short by itself for the next keep-alive ping,
// and a publish or Disconnect from another thread wakes it through its
// socket pair, so that nothing else needs the thread while all is quiet.
constexpr int idleWaitMs = 24 * 60 * 60 * 1000;
// Without keep-alive libmosquitto turns a wait of a second or more into none
// at all until the broker answered the connect: the thread waits less.
constexpr int connectingWaitMsWithoutKeepAlive = 999;
// libmosquitto refuses keep-alive intervals from 1 to 4 seconds.
constexpr int minKeepAliveSeconds = 5;

// CONNACK return codes of MQTT 3.1.1, should a broker answer with them.
constexpr int v3BadCredentials = 4;
constexpr int v3NotAuthorized = 5;

// The user property that carries a message's id.
constexpr const char* messageIdProperty = "message-id";

// A socket or TLS connect that failed, in every message about it.
constexpr const char* connectFailure = "TCP/TLS connect failure";

void InitialiseLibrary()
{
    // Never cleaned up: clients may be destroyed while the process exits.
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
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

// The reason of an OpenSSL error as libmosquitto logs it ("OpenSSL
// Error[0]: error:CODE:LIB:FUNC:REASON", with more fields after it in older
// OpenSSL versions), or empty.
std::string TlsReason(const std::string& line)
{
    std::vector<std::string> fields;
    std::size_t start = 0;
    while (true) {
        const std::size_t colon = line.find(':', start);
        std::string field = line.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        const auto first = field.find_first_not_of(" \r\n");
        const auto last = field.find_last_not_of(" \r\n");
        fields.push_back(first == std::string::npos ? std::string() : field.substr(first, last - first + 1));
        if (colon == std::string::npos) {
            break;
        }
        start = colon + 1;
    }
    const auto error = std::find(fields.begin(), fields.end(), "error");
    if (fields.end() - error > 4) {
        return error[4];
    }
    return std::string();
}

bool IsCredentialRefusal(int code)
{
    return code == MQTT_RC_BAD_USERNAME_OR_PASSWORD || code == MQTT_RC_NOT_AUTHORIZED || code == v3BadCredentials ||
           code == v3NotAuthorized;
}

std::string ReasonText(int code)
{
    if (code == v3BadCredentials) {
        return "Bad user name or password";
    }
    if (code == v3NotAuthorized) {
        return "Not authorized";
    }
    const char* text = mosquitto_reason_string(code);
    return text != nullptr ? text : "reason code " + std::to_string(code);
}

// Publish refusals that no later attempt can change. Others (quota
// exceeded, packet identifier in use, an unspecified error) may pass later.
bool IsPermanentRefusal(int reasonCode)
{
    return reasonCode == MQTT_RC_NOT_AUTHORIZED || reasonCode == MQTT_RC_TOPIC_NAME_INVALID ||
           reasonCode == MQTT_RC_PACKET_TOO_LARGE || reasonCode == MQTT_RC_PAYLOAD_FORMAT_INVALID ||
           reasonCode == MQTT_RC_RETAIN_NOT_SUPPORTED || reasonCode == MQTT_RC_QOS_NOT_SUPPORTED;
}

// What libmosquitto refuses to publish whatever the connection: the broker's
// own limits, as it named them when it took the connection.
bool IsPermanentPublishError(int rc)
{
    return rc == MOSQ_ERR_OVERSIZE_PACKET || rc == MOSQ_ERR_PAYLOAD_SIZE || rc == MOSQ_ERR_MALFORMED_UTF8 ||
           rc == MOSQ_ERR_QOS_NOT_SUPPORTED || rc == MOSQ_ERR_RETAIN_NOT_SUPPORTED || rc == MOSQ_ERR_INVAL;
}

std::string ConnectProblem(int rc)
{
    switch (rc) {
    case MOSQ_ERR_ERRNO:
    case MOSQ_ERR_NO_CONN:
    case MOSQ_ERR_CONN_LOST:
    case MOSQ_ERR_CONN_REFUSED:
    case MOSQ_ERR_EAI:
    case MOSQ_ERR_LOOKUP:
    case MOSQ_ERR_TLS:
    case MOSQ_ERR_TLS_HANDSHAKE:
    case MOSQ_ERR_TIMEOUT:
    case MOSQ_ERR_KEEPALIVE:
        return connectFailure;
    default: {
        const char* text = mosquitto_strerror(rc);
        return text != nullptr ? text : "error " + std::to_string(rc);
    }
    }
}

// An encrypted private key fails to load instead of prompting on a terminal.
int NoKeyPassword(char*, int, int, void*) { return 0; }

} // namespace

// libmosquitto's callbacks, on the connection thread: each finds its client in
// the object it was made with.
struct CMosquittoCallbacks {
    static void Connect(struct mosquitto*, void* object, int reasonCode, int, const mosquitto_property* properties)
    {
        static_cast<CMosquittoClient*>(object)->OnConnect(reasonCode, properties);
    }

    static void Publish(struct mosquitto*, void* object, int mid, int reasonCode, const mosquitto_property*)
    {
        static_cast<CMosquittoClient*>(object)->OnPublish(mid, reasonCode);
    }

    static void Log(struct mosquitto*, void* object, int level, const char* text)
    {
        static_cast<CMosquittoClient*>(object)->OnLog(level, text);
    }
};

CMosquittoClient::CMosquittoClient(const CMqttSettings& settings, CBrokerEvents& events)
    : settings(settings), events(events)
{
    InitialiseLibrary();
    client = mosquitto_new(ClientId().c_str(), true, this);
    if (client == nullptr) {
        throw std::runtime_error("cannot make the MQTT client for " + settings.masked + ": out of memory");
    }
    const auto fail = [&](int rc) {
        mosquitto_destroy(client);
        client = nullptr;
        throw std::runtime_error("cannot make the MQTT client for " + settings.masked + ": " +
                                 mosquitto_strerror(rc));
    };
    int rc = mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    if (rc == MOSQ_ERR_SUCCESS) {
        // Small packets go at once rather than wait for the acknowledgement
        // of the previous one.
        rc = mosquitto_int_option(client, MOSQ_OPT_TCP_NODELAY, 1);
    }
    if (rc == MOSQ_ERR_SUCCESS) {
        // Publishes come from other threads than the connection thread.
        rc = mosquitto_threaded_set(client, true);
    }
    if (rc == MOSQ_ERR_SUCCESS && settings.username) {
        rc = mosquitto_username_pw_set(client, settings.username->c_str(),
                                       settings.password ? settings.password->c_str() : nullptr);
    }
    if (rc == MOSQ_ERR_SUCCESS && settings.tls) {
        // The server's certificate is checked, and that it names the host
        // (libmosquitto checks the name unless told to be insecure).
        if (settings.caFile.empty()) {
            rc = mosquitto_int_option(client, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
        }
        if (rc == MOSQ_ERR_SUCCESS && (!settings.caFile.empty() || !settings.certFile.empty())) {
            const char* caFile = settings.caFile.empty() ? nullptr : settings.caFile.c_str();
            const char* caPath = caFile == nullptr ? "/etc/ssl/certs" : nullptr;
            const char* certFile = settings.certFile.empty() ? nullptr : settings.certFile.c_str();
            // Without keyfile= the key is in the certificate's file.
            const char* keyFile = settings.keyFile.empty() ? certFile : settings.keyFile.c_str();
            rc = mosquitto_tls_set(client, caFile, caPath, certFile, keyFile, &NoKeyPassword);
        }
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        fail(rc);
    }
    mosquitto_connect_v5_callback_set(client, &CMosquittoCallbacks::Connect);
    mosquitto_publish_v5_callback_set(client, &CMosquittoCallbacks::Publish);
    if (settings.tls) {
        // Only TLS failures are read from the log. With a log callback
        // libmosquitto formats (and allocates) a line for every packet it
        // sends or receives, on the connection thread that bounds throughput.
        mosquitto_log_callback_set(client, &CMosquittoCallbacks::Log);
    }
}

// An address as an MQTT topic name, or why it cannot be one.
void CMosquittoClient::WireAddress(const std::u16string& address, const char* what, std::string& topic) const
{
    const auto refuse = [&](const std::string& why) {
        throw std::invalid_argument(std::string(what) + " \"" + PrintableAddress(address) +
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
    const std::string unconverted = ConvertAddress(address, 65535, topic);
    if (!unconverted.empty()) {
        refuse(unconverted);
    }
    // MQTT also refuses control characters and non-characters in a topic.
    if (mosquitto_validate_utf8(topic.data(), static_cast<int>(topic.size())) != MOSQ_ERR_SUCCESS) {
        refuse("it holds a control character or a non-character");
    }
}

void CMosquittoClient::NameConnectionThread() const { platform::NameThisThread("vx-mqtt"); }

bool CMosquittoClient::Publish(std::uint64_t key, const CWireMessage& message)
{
    mosquitto_property* properties = nullptr;
    // The id as a user property, so that a consumer can tell a repeat.
    char id[messageIdMaxLength + 1];
    const std::string_view givenId = message.Id(id);
    if (givenId.data() != id) {
        std::memcpy(id, givenId.data(), givenId.size());
    }
    id[givenId.size()] = '\0';
    if ((!givenId.empty() &&
         mosquitto_property_add_string_pair(&properties, MQTT_PROP_USER_PROPERTY, messageIdProperty, id) !=
             MOSQ_ERR_SUCCESS) ||
        (!message.ReplyAddress().empty() &&
         mosquitto_property_add_string(&properties, MQTT_PROP_RESPONSE_TOPIC, message.ReplyAddress().c_str()) !=
             MOSQ_ERR_SUCCESS)) {
        mosquitto_property_free_all(&properties);
        return false;
    }
    int rc = MOSQ_ERR_SUCCESS;
    const std::string_view payload = message.Payload();
    if (settings.qos == 0) {
        // The core hands over from one thread at a time: the key just put
        // last is this message's, should the publish fail.
        {
            const std::lock_guard<std::mutex> lock(inFlightMutex);
            unwritten.push_back(key);
        }
        rc = mosquitto_publish_v5(client, nullptr, message.Destination().c_str(), static_cast<int>(payload.size()),
                                  payload.data(), 0, false, properties);
        if (rc != MOSQ_ERR_SUCCESS) {
            const std::lock_guard<std::mutex> lock(inFlightMutex);
            if (!unwritten.empty() && unwritten.back() == key) {
                unwritten.pop_back();
            }
        }
    } else {
        // Held across the publish: its acknowledgement, on the network
        // thread, waits for the id to be known.
        const std::lock_guard<std::mutex> lock(inFlightMutex);
        int mid = 0;
        rc = mosquitto_publish_v5(client, &mid, message.Destination().c_str(), static_cast<int>(payload.size()),
                                  payload.data(), settings.qos, false, properties);
        if (rc == MOSQ_ERR_SUCCESS) {
            inFlight[mid] = key;
        }
    }
    mosquitto_property_free_all(&properties);
    if (rc == MOSQ_ERR_SUCCESS) {
        return true;
    }
    if (IsPermanentPublishError(rc)) {
        // Taken, and final: it can never go as it is.
        events.Refused(key, RefusalKind::forGood,
                       rc == MOSQ_ERR_OVERSIZE_PACKET ? "larger than the broker's maximum packet size"
                                                      : mosquitto_strerror(rc));
        return true;
    }
    return false; // not connected any more, say: the core tries again
}

bool CMosquittoClient::Open(const std::atomic<bool>& stopping)
{
    const int keepAlive = settings.keepAliveSeconds == 0 ? 0 : std::max(settings.keepAliveSeconds, minKeepAliveSeconds);
    failureTold = false;
    // The host is resolved and the socket opened without waiting; the loop
    // then completes the connection.
    int rc = mosquitto_connect_bind_async(client, settings.host.c_str(), settings.port, keepAlive, nullptr);
    if (rc == MOSQ_ERR_SUCCESS) {
        const auto started = std::chrono::steady_clock::now();
        while (!stopping && !sessionUp) {
            // Until the broker answers, the thread wakes for the connect
            // timeout too.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(started + connectTimeout -
                                                                           std::chrono::steady_clock::now());
            int waitMs = left.count() < 0 ? 1 : static_cast<int>(left.count()) + 1;
            if (keepAlive == 0) {
                waitMs = std::min(waitMs, connectingWaitMsWithoutKeepAlive);
            }
            rc = mosquitto_loop(client, waitMs, 1);
            if (rc != MOSQ_ERR_SUCCESS) {
                break;
            }
            if (!sessionUp && std::chrono::steady_clock::now() - started > connectTimeout) {
                rc = MOSQ_ERR_TIMEOUT;
                break;
            }
        }
    }
    loopResult = rc;
    if (sessionUp) {
        return true; // Serve goes on with the loop, or ends the connection that failed
    }
    if (!stopping) {
        Ended(rc);
    }
    return false;
}

void CMosquittoClient::Serve(const std::atomic<bool>& stopping)
{
    while (loopResult == MOSQ_ERR_SUCCESS && !stopping) {
        loopResult = mosquitto_loop(client, idleWaitMs, 1);
    }
}

bool CMosquittoClient::Close(bool stopping)
{
    // At the end libmosquitto's disconnect (Wake) closes the connection, and
    // what it holds is the core's to spool.
    if (!stopping) {
        Ended(loopResult);
    }
    return false;
}

void CMosquittoClient::Wake()
{
    // libmosquitto never blocks on the socket: its loop ends as soon as the
    // disconnection wakes it, whatever the broker does, so there is nothing
    // to cut at the deadline.
    mosquitto_disconnect(client);
}

void CMosquittoClient::Release()
{
    if (client != nullptr) {
        mosquitto_destroy(client);
        client = nullptr;
    }
}

void CMosquittoClient::Ended(int rc)
{
    if (sessionUp) {
        sessionUp = false;
        if (settings.qos == 0) {
            // libmosquitto drops what it had not written yet at QoS 0, and
            // would never report it: it goes back into line.
            std::deque<std::uint64_t> lost;
            {
                const std::lock_guard<std::mutex> lock(inFlightMutex);
                lost.swap(unwritten);
            }
            for (const std::uint64_t key : lost) {
                events.Refused(key, RefusalKind::lost, std::string());
            }
        }
        // At QoS 1 and 2 libmosquitto keeps what was not acknowledged and
        // sends it again, first, once it is connected again.
        events.ConnectionLost();
        reconnecting = true;
        return;
    }
    // After a loss, which was told, attempts that find no broker are not
    // news; a broker that answers and refuses is.
    if (!failureTold && !reconnecting) {
        events.ConnectFailed("cannot connect to " + settings.masked + ": " + ConnectProblem(rc), false);
    }
}

void CMosquittoClient::OnConnect(int reasonCode, const mosquitto_property* properties)
{
    if (reasonCode == 0) {
        std::uint16_t receiveMaximum = 65535; // when the broker names none
        if (mosquitto_property_read_int16(properties, MQTT_PROP_RECEIVE_MAXIMUM, &receiveMaximum, false) ==
            nullptr) {
            receiveMaximum = 65535;
        }
        sessionUp = true;
        reconnecting = false;
        // The receive maximum bounds only what waits for an acknowledgement;
        // at QoS 0 nothing does, and the window only bounds what is queued
        // for writing.
        events.Connected(settings.qos == 0 ? mqttMaxWindow : std::max<std::size_t>(receiveMaximum, 1));
        return;
    }
    failureTold = true;
    if (IsCredentialRefusal(reasonCode)) {
        events.ConnectFailed("the broker at " + settings.masked + " refused the credentials: " +
                                 ReasonText(reasonCode),
                             true);
        return;
    }
    events.ConnectFailed("cannot connect to " + settings.masked + ": " + ReasonText(reasonCode), false);
}

void CMosquittoClient::OnPublish(int mid, int reasonCode)
{
    std::uint64_t key = 0;
    if (settings.qos == 0) {
        {
            const std::lock_guard<std::mutex> lock(inFlightMutex);
            if (unwritten.empty()) {
                return;
            }
            key = unwritten.front();
            unwritten.pop_front();
        }
        events.Confirmed(key);
        return;
    }
    {
        const std::lock_guard<std::mutex> lock(inFlightMutex);
        const auto found = inFlight.find(mid);
        if (found == inFlight.end()) {
            return;
        }
        key = found->second;
        inFlight.erase(found);
    }
    if (reasonCode < MQTT_RC_UNSPECIFIED) {
        events.Confirmed(key); // success, or no one subscribed
    } else if (IsPermanentRefusal(reasonCode)) {
        events.Refused(key, RefusalKind::forGood, ReasonText(reasonCode) + ", reason code " + std::to_string(reasonCode));
    } else {
        events.Refused(key, RefusalKind::later, ReasonText(reasonCode) + ", reason code " + std::to_string(reasonCode));
    }
}

void CMosquittoClient::OnLog(int level, const char* text)
{
    if (level != MOSQ_LOG_ERR || text == nullptr) {
        return;
    }
    const std::string reason = TlsReason(text);
    // A certificate that does not pass stays so until someone changes it:
    // say so to the senders rather than let messages pile up unexplained.
    // The failed connect that follows reports it.
    if (reason.find("certificate") != std::string::npos) {
        events.SendsRefused("the TLS connection to " + settings.masked + " failed: " + reason);
    }
}

} // namespace qel::messaging
