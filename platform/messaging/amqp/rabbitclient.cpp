#include "messaging/amqp/rabbitclient.h"

#include "textconversion.h"
#include "threadname.h"
#include "utf16.h"

#include <amqp.h>
#include <amqp_framing.h>
#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <openssl/ssl.h>

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <utility>

namespace qel::messaging {

namespace {

// The channel messages are published on, in confirm mode, and the one
// declarations go on: a failed declaration closes its channel, and the
// publishing channel's delivery tags must go on.
constexpr amqp_channel_t publishChannel = 1;
constexpr amqp_channel_t declareChannel = 2;

// A TCP and TLS connect, and each request to the broker (the login, a
// declaration), may take this long before the node is given up.
constexpr timeval connectTimeout{10, 0};
constexpr timeval requestTimeout{10, 0};
// How long a polite close at the end may wait for the broker.
constexpr timeval closeTimeout{1, 0};
// After every node failed, the next round waits this long, doubling up to
// the most. After a connection that was up and went, the next node is tried
// at once.
constexpr std::chrono::milliseconds firstRetry{1000};
constexpr std::chrono::milliseconds maxRetry{15000};
constexpr int frameMax = 131072;

// AMQP reply codes.
constexpr int replyAccessRefused = 403;
constexpr int replyNotFound = 404;
constexpr int replyPreconditionFailed = 406;

// A socket or TLS connect that failed, as the MQTT client says it.
constexpr const char* connectFailure = "TCP/TLS connect failure";

// The I/O thread's own client, so that a publish knows it runs there.
thread_local const CRabbitClient* ioThreadOf = nullptr;

std::string Text(amqp_bytes_t bytes) { return std::string(static_cast<const char*>(bytes.bytes), bytes.len); }

amqp_bytes_t Bytes(std::string_view text)
{
    amqp_bytes_t bytes;
    bytes.len = text.size();
    bytes.bytes = const_cast<char*>(text.data());
    return bytes;
}

std::string HostAndPort(const CAmqpHost& host)
{
    const bool ipv6 = host.host.find(':') != std::string::npos;
    return (ipv6 ? "[" + host.host + "]" : host.host) + ":" + std::to_string(host.port);
}

// What the broker said when it closed a channel or the connection:
// "ACCESS_REFUSED - Login was refused ..., reply code 403".
std::string BrokerSaid(int code, amqp_bytes_t text)
{
    return Text(text) + ", reply code " + std::to_string(code);
}

// A request's reply as text; `code` the broker's reply code, 0 when it was
// not the broker that answered.
std::string ReplyText(const amqp_rpc_reply_t& reply, int& code)
{
    code = 0;
    switch (reply.reply_type) {
    case AMQP_RESPONSE_NORMAL:
        return std::string();
    case AMQP_RESPONSE_NONE:
        return "no reply";
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
        return amqp_error_string2(reply.library_error);
    case AMQP_RESPONSE_SERVER_EXCEPTION:
        if (reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
            const auto* close = static_cast<const amqp_connection_close_t*>(reply.reply.decoded);
            code = close->reply_code;
            return BrokerSaid(close->reply_code, close->reply_text);
        }
        if (reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
            const auto* close = static_cast<const amqp_channel_close_t*>(reply.reply.decoded);
            code = close->reply_code;
            return BrokerSaid(close->reply_code, close->reply_text);
        }
        return "an unexpected answer from the broker";
    }
    return "an unknown reply";
}

std::string ConnectProblem(int status)
{
    switch (status) {
    case AMQP_STATUS_HOSTNAME_RESOLUTION_FAILED:
        return "the host name cannot be resolved";
    case AMQP_STATUS_SSL_CONNECTION_FAILED:
        return "the TLS handshake failed";
    default:
        return connectFailure;
    }
}

// An address shown on one printable line: control characters as escapes.
std::string Printable(const std::u16string& address)
{
    std::string shown;
    for (const char byte : platform::Utf16ToUtf8(address)) {
        const auto unit = static_cast<unsigned char>(byte);
        if (unit < 0x20 || unit == 0x7F) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02X", unit);
            shown += escape;
        } else {
            shown += byte;
        }
    }
    return shown;
}

// An encrypted private key fails to load instead of prompting on a terminal.
int NoKeyPassword(char*, int, int, void*) { return 0; }

} // namespace

CRabbitClient::CRabbitClient(const CAmqpSettings& settings, CBrokerEvents& events)
    : settings(settings), events(events)
{
    wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd < 0) {
        throw std::runtime_error("cannot make the AMQP client for " + settings.masked + ": no eventfd");
    }
}

CRabbitClient::~CRabbitClient()
{
    Disconnect(std::chrono::steady_clock::now());
    if (wakeFd >= 0) {
        close(wakeFd);
    }
}

// An address as an AMQP routing key (or reply-to), or why it cannot be one.
void CRabbitClient::WireAddress(const std::u16string& address, const char* what, std::string& wire) const
{
    const bool destination = std::string_view(what) == "destination";
    const auto refuse = [&](const std::string& why) {
        throw std::invalid_argument(std::string(what) + " \"" + Printable(address) + "\" cannot be an AMQP " +
                                    (destination ? "routing key: " : "reply-to address: ") + why);
    };
    if (address.empty()) {
        refuse("it is empty");
    }
    if (!platform::IsWellFormedUtf16(address)) {
        refuse("it is not valid UTF-16");
    }
    platform::Utf16ToUtf8(address, wire);
    if (wire.size() > 255) {
        refuse("it is longer than 255 bytes");
    }
}

bool CRabbitClient::Connect()
{
    const std::lock_guard<std::mutex> lock(stateMutex);
    if (!io.joinable() && !stopping) {
        io = std::thread([this] {
            platform::NameThisThread("vx-amqp");
            Run();
        });
    }
    return true; // the I/O thread tries again by itself
}

bool CRabbitClient::Publish(std::uint64_t key, const CWireMessage& message)
{
    char idText[messageIdMaxLength + 1];
    if (ioThreadOf == this) {
        // From within a confirmation: the connection is this thread's.
        // Whatever other threads queued goes first, in the order given.
        if (connection == nullptr || broken) {
            return false;
        }
        PublishQueued();
        return !broken &&
               PublishNow(key, message.Destination(), message.ReplyAddress(), message.Id(idText), message.Payload());
    }
    bool wake = false;
    {
        const std::lock_guard<std::mutex> lock(queueMutex);
        if (!up) {
            return false;
        }
        wake = queued.empty();
        CQueued& entry = queued.emplace_back();
        entry.key = key;
        entry.destination = message.Destination();
        entry.replyAddress = message.ReplyAddress();
        entry.id = message.Id(idText);
        entry.payload = message.Payload();
    }
    if (wake) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = write(wakeFd, &one, sizeof one);
    }
    return true;
}

void CRabbitClient::Disconnect(std::chrono::steady_clock::time_point deadline)
{
    {
        std::unique_lock<std::mutex> lock(stateMutex);
        stopping = true;
        if (io.joinable()) {
            const std::uint64_t one = 1;
            [[maybe_unused]] const ssize_t written = write(wakeFd, &one, sizeof one);
            stateChanged.notify_all();
            // Until the deadline the I/O thread closes politely. A broker
            // that does not read (it blocks publishers when short of
            // memory) or never answers would keep it longer: the socket is
            // cut, and every wait on it ends. The I/O thread forgets the
            // socket, under this lock, before it closes it.
            if (!stateChanged.wait_until(lock, deadline, [this] { return ended; }) && socketFd >= 0) {
                shutdown(socketFd, SHUT_RDWR);
            }
        }
    }
    if (io.joinable()) {
        io.join();
    }
}

bool CRabbitClient::Stopped()
{
    const std::lock_guard<std::mutex> lock(stateMutex);
    return stopping;
}

void CRabbitClient::Pause(std::chrono::milliseconds& backoff)
{
    std::unique_lock<std::mutex> lock(stateMutex);
    stateChanged.wait_for(lock, backoff, [this] { return stopping; });
    backoff = std::clamp(backoff * 2, firstRetry, maxRetry);
}

void CRabbitClient::Run()
{
    ioThreadOf = this;
    const std::size_t hostCount = settings.hosts.size();
    std::size_t next = 0;        // the node tried next
    std::size_t failedInRow = 0; // attempts that failed since one succeeded, or since the last pause
    std::vector<std::string> problems(hostCount);
    bool credentialsRefused = false; // by a node since the last pause
    bool certificateRefused = false;
    bool answered = false; // a node answered and refused since the last pause
    bool reconnecting = false; // a connection was lost and none is up again yet
    std::chrono::milliseconds backoff{0};
    while (!Stopped()) {
        const std::size_t index = next;
        next = (next + 1) % hostCount;
        CConnectProblem problem;
        if (Open(settings.hosts[index], problem)) {
            failedInRow = 0;
            credentialsRefused = false;
            certificateRefused = false;
            answered = false;
            backoff = std::chrono::milliseconds(0);
            reconnecting = false;
            Serve();
            const bool stopped = Stopped();
            const std::string channelClosed = brokenWhy;
            Close(stopped);
            reconnecting = true;
            if (!stopped && !channelClosed.empty()) {
                // The broker closed the publishing channel, and said why:
                // told, and tried again only after a while, since the same
                // messages may well meet the same answer.
                events.ConnectFailed("the broker at " + settings.masked + " closed the channel: " + channelClosed,
                                     false);
                backoff = std::max(backoff, firstRetry);
                Pause(backoff);
            }
            continue; // else the next node, at once
        }
        problems[index] = hostCount == 1 ? problem.text : HostAndPort(settings.hosts[index]) + ": " + problem.text;
        answered = answered || problem.answered;
        if (problem.credentialsRefused) {
            credentialsRefused = true;
            events.ConnectFailed("the broker at " + settings.masked + " refused the credentials: " + problem.text,
                                 true);
        } else if (problem.certificate) {
            // A certificate that does not pass stays so until someone
            // changes it: sends are refused with why, rather than pile up.
            // The connect failure told below says it.
            certificateRefused = true;
            events.SendsRefused("the TLS connection to " + settings.masked + " failed: " + problem.text);
        }
        if (++failedInRow < hostCount) {
            continue; // the other nodes first
        }
        failedInRow = 0;
        // After a loss, which was told, nodes that are not there are not
        // news; a broker that answers and refuses is (the credentials were
        // told already).
        if ((!reconnecting || certificateRefused || answered) && !credentialsRefused) {
            std::string text = problems[0];
            for (std::size_t i = 1; i < hostCount; ++i) {
                text += "; " + problems[i];
            }
            events.ConnectFailed("cannot connect to " + settings.masked + ": " + text, false);
        }
        credentialsRefused = false;
        certificateRefused = false;
        answered = false;
        events.Unreachable();
        Pause(backoff);
    }
    const std::lock_guard<std::mutex> lock(stateMutex);
    ended = true;
    stateChanged.notify_all();
}

bool CRabbitClient::Open(const CAmqpHost& host, CConnectProblem& problem)
{
    connection = amqp_new_connection();
    if (connection == nullptr) {
        problem.text = "out of memory";
        return false;
    }
    broken = false;
    brokenWhy.clear();
    const auto fail = [&](std::string text) {
        problem.text = std::move(text);
        Close(false);
        return false;
    };

    amqp_socket_t* socket = settings.tls ? amqp_ssl_socket_new(connection) : amqp_tcp_socket_new(connection);
    if (socket == nullptr) {
        return fail("cannot make a socket");
    }
    if (settings.tls) {
        // The server's certificate is checked, and that it names the host.
        amqp_ssl_socket_set_verify_peer(socket, 1);
        amqp_ssl_socket_set_verify_hostname(socket, 1);
        auto* context = static_cast<SSL_CTX*>(amqp_ssl_socket_get_context(socket));
        SSL_CTX_set_default_passwd_cb(context, &NoKeyPassword);
        if (settings.caFile.empty()) {
            SSL_CTX_set_default_verify_paths(context);
        } else if (amqp_ssl_socket_set_cacert(socket, settings.caFile.c_str()) != AMQP_STATUS_OK) {
            return fail("the authority in " + settings.caFile + " cannot be loaded");
        }
        if (!settings.certFile.empty()) {
            // Without keyfile= the key is in the certificate's file.
            const std::string& keyFile = settings.keyFile.empty() ? settings.certFile : settings.keyFile;
            if (amqp_ssl_socket_set_key(socket, settings.certFile.c_str(), keyFile.c_str()) != AMQP_STATUS_OK) {
                return fail("the certificate " + settings.certFile + " or its key cannot be loaded");
            }
        }
    }
    int opened = AMQP_STATUS_OK;
    if (settings.tls) {
        opened = amqp_socket_open_noblock(socket, host.host.c_str(), host.port, &connectTimeout);
    } else {
        const int fd = ConnectTcp(host, problem);
        if (fd < 0) {
            return fail(problem.text);
        }
        amqp_tcp_socket_set_sockfd(socket, fd); // the connection owns it now
    }
    if (opened != AMQP_STATUS_OK) {
        if (opened == AMQP_STATUS_SSL_PEER_VERIFY_FAILED) {
            problem.certificate = true;
            return fail("certificate verify failed");
        }
        if (opened == AMQP_STATUS_SSL_HOSTNAME_VERIFY_FAILED) {
            problem.certificate = true;
            return fail("the certificate does not name " + host.host);
        }
        return fail(ConnectProblem(opened));
    }
    bool stoppedMeanwhile = false;
    {
        // Known to Disconnect from here on, so that it can cut what waits
        // on it. Close, which `fail` calls, takes this lock itself.
        const std::lock_guard<std::mutex> lock(stateMutex);
        stoppedMeanwhile = stopping;
        socketFd = stoppedMeanwhile ? -1 : amqp_get_sockfd(connection);
    }
    if (stoppedMeanwhile) {
        return fail("stopped");
    }
    // Small frames go at once rather than wait for the broker's ack of the
    // one before.
    const int one = 1;
    setsockopt(amqp_get_sockfd(connection), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    amqp_set_handshake_timeout(connection, &requestTimeout);
    amqp_set_rpc_timeout(connection, &requestTimeout);

    // The connection's name, for the broker's operators.
    char hostName[256] = {};
    if (gethostname(hostName, sizeof hostName - 1) != 0) {
        hostName[0] = '\0';
    }
    const std::string name = "vxmetrics " + std::string(hostName) + " pid " + std::to_string(getpid());
    amqp_table_entry_t property;
    property.key = amqp_cstring_bytes("connection_name");
    property.value.kind = AMQP_FIELD_KIND_UTF8;
    property.value.value.bytes = Bytes(name);
    const amqp_table_t properties{1, &property};

    // From here on a broker answers: what fails is its refusal (or it went
    // meanwhile).
    problem.answered = true;
    int code = 0;
    std::string text = ReplyText(
        amqp_login_with_properties(connection, settings.vhost.c_str(), 0, frameMax, settings.heartbeatSeconds,
                                   &properties, AMQP_SASL_METHOD_PLAIN, settings.username.c_str(),
                                   settings.password.c_str()),
        code);
    if (!text.empty()) {
        problem.credentialsRefused = code == replyAccessRefused;
        return fail(text);
    }
    amqp_channel_open(connection, publishChannel);
    text = ReplyText(amqp_get_rpc_reply(connection), code);
    if (text.empty()) {
        amqp_confirm_select(connection, publishChannel);
        text = ReplyText(amqp_get_rpc_reply(connection), code);
    }
    if (text.empty() && (settings.declareQuorum || !settings.exchange.empty())) {
        amqp_channel_open(connection, declareChannel);
        text = ReplyText(amqp_get_rpc_reply(connection), code);
    }
    if (text.empty() && !settings.exchange.empty()) {
        // Only looked for: the transport makes nothing it was not asked to.
        amqp_exchange_declare(connection, declareChannel, Bytes(settings.exchange), amqp_cstring_bytes("direct"), 1,
                              0, 0, 0, amqp_empty_table);
        text = ReplyText(amqp_get_rpc_reply(connection), code);
        if (code == replyNotFound) {
            text = "there is no exchange " + settings.exchange + " (" + text + ")";
        }
    }
    if (!text.empty()) {
        return fail(text);
    }
    nextTag = 1;
    return true;
}

int CRabbitClient::ConnectTcp(const CAmqpHost& host, CConnectProblem& problem)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(host.port);
    if (getaddrinfo(host.host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) {
        problem.text = ConnectProblem(AMQP_STATUS_HOSTNAME_RESOLUTION_FAILED);
        return -1;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(connectTimeout.tv_sec);
    problem.text = connectFailure;
    int connected = -1;
    for (const addrinfo* address = found; address != nullptr && connected < 0; address = address->ai_next) {
        const int fd = ::socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                                address->ai_protocol);
        if (fd < 0) {
            continue;
        }
        int error = ::connect(fd, address->ai_addr, address->ai_addrlen) == 0 ? 0 : errno;
        while (error == EINPROGRESS || error == EINTR) {
            // Waits for the connect, or for Disconnect's wake-up.
            pollfd waits[2] = {{fd, POLLOUT, 0}, {wakeFd, POLLIN, 0}};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                   std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                error = ETIMEDOUT;
                break;
            }
            if (poll(waits, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) {
                error = errno;
                break;
            }
            if ((waits[1].revents & POLLIN) != 0) {
                // Read before the flag is looked at: Disconnect sets it
                // before it writes, so no wake-up of its is lost.
                std::uint64_t count = 0;
                [[maybe_unused]] const ssize_t read = ::read(wakeFd, &count, sizeof count);
                if (Stopped()) {
                    error = ECANCELED;
                    break;
                }
            }
            if (waits[0].revents != 0) {
                socklen_t length = sizeof error;
                if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
                    error = errno;
                }
            }
        }
        if (error == 0) {
            connected = fd;
        } else {
            ::close(fd);
            if (error == ECANCELED) {
                problem.text = "stopped";
                break;
            }
        }
    }
    freeaddrinfo(found);
    return connected;
}

void CRabbitClient::Serve()
{
    {
        const std::lock_guard<std::mutex> lock(queueMutex);
        up = true;
    }
    events.Connected(0);
    pollfd waits[2];
    waits[0].fd = amqp_get_sockfd(connection);
    waits[0].events = POLLIN;
    waits[1].fd = wakeFd;
    waits[1].events = POLLIN;
    const timeval now{0, 0};
    // rabbitmq-c sends a heartbeat from amqp_simple_wait_frame_noblock once
    // nothing was written for the interval, and gives the connection up once
    // nothing was read for two. The thread sleeps until the first of these
    // is due, or until there is traffic, a publish or a Disconnect; each is
    // marked here after rabbitmq-c marks it, so that a wake-up finds it due.
    const std::chrono::seconds heartbeat{amqp_get_heartbeat(connection)};
    auto writeDue = std::chrono::steady_clock::now() + heartbeat;
    auto readDue = writeDue + heartbeat;
    bool readable = false;
    wrote = false;
    while (!broken && !Stopped()) {
        // Whatever has come in, without waiting; this also sends a heartbeat
        // when one is due, and notices the broker's that did not come.
        amqp_frame_t frame;
        int status = AMQP_STATUS_OK;
        while (!broken && (status = amqp_simple_wait_frame_noblock(connection, &frame, &now)) == AMQP_STATUS_OK) {
            HandleFrame(frame);
        }
        if (!broken && status != AMQP_STATUS_TIMEOUT) {
            Broke(std::string());
        }
        if (broken) {
            break;
        }
        // The frames read are done with: their memory goes back to the
        // connection's pools.
        amqp_maybe_release_buffers(connection);
        PublishQueued();
        if (broken) {
            break;
        }
        if (amqp_frames_enqueued(connection)) {
            continue; // a declaration's request read them
        }
        int waitMs = -1;
        if (heartbeat.count() > 0) {
            const auto at = std::chrono::steady_clock::now();
            if (wrote || at >= writeDue) {
                writeDue = at + heartbeat; // by this thread, or a heartbeat just now
            }
            if (readable || at >= readDue) {
                readDue = at + 2 * heartbeat;
            }
            wrote = false;
            waitMs = static_cast<int>(
                         std::chrono::ceil<std::chrono::milliseconds>(std::min(writeDue, readDue) - at).count()) +
                     1;
        }
        if (poll(waits, 2, waitMs) < 0 && errno != EINTR) {
            Broke(std::string());
        }
        readable = (waits[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
        if ((waits[1].revents & POLLIN) != 0) {
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t read = ::read(wakeFd, &count, sizeof count);
        }
    }
}

void CRabbitClient::Close(bool polite)
{
    std::vector<CQueued> left;
    bool wasUp = false;
    {
        const std::lock_guard<std::mutex> lock(queueMutex);
        wasUp = up;
        up = false;
        left.swap(queued);
    }
    if (wasUp) {
        // Told before the messages come back, so that the core does not
        // hand them over again meanwhile.
        events.ConnectionLost();
    }
    if (connection != nullptr) {
        if (polite && !broken) {
            amqp_set_rpc_timeout(connection, &closeTimeout);
            amqp_connection_close(connection, AMQP_REPLY_SUCCESS);
        }
        {
            // Forgotten before it is closed: Disconnect cuts only a socket
            // that is still this connection's.
            const std::lock_guard<std::mutex> lock(stateMutex);
            socketFd = -1;
        }
        amqp_destroy_connection(connection);
        connection = nullptr;
    }
    // Whatever the broker did not confirm may not have reached it: sent
    // again, over the next connection (perhaps a second time).
    std::vector<std::uint64_t> lost;
    for (const auto& entry : inFlight) {
        lost.push_back(entry.second);
    }
    lost.insert(lost.end(), stranded.begin(), stranded.end());
    for (const CQueued& entry : left) {
        lost.push_back(entry.key);
    }
    inFlight.clear();
    stranded.clear();
    returns.clear();
    declarations.clear();
    for (const std::uint64_t key : lost) {
        events.Refused(key, RefusalKind::lost, std::string());
    }
}

void CRabbitClient::Broke(std::string why)
{
    if (!broken) {
        broken = true;
        brokenWhy = std::move(why);
    }
}

void CRabbitClient::HandleFrame(const amqp_frame_t& frame)
{
    // The contents of a returned message (its header and body frames) are
    // not needed: the return itself says where it went.
    if (frame.frame_type != AMQP_FRAME_METHOD) {
        return;
    }
    const amqp_method_t& method = frame.payload.method;
    switch (method.id) {
    case AMQP_BASIC_ACK_METHOD: {
        const auto* ack = static_cast<const amqp_basic_ack_t*>(method.decoded);
        OnAck(ack->delivery_tag, ack->multiple != 0);
        break;
    }
    case AMQP_BASIC_NACK_METHOD: {
        const auto* nack = static_cast<const amqp_basic_nack_t*>(method.decoded);
        OnNack(nack->delivery_tag, nack->multiple != 0);
        break;
    }
    case AMQP_BASIC_RETURN_METHOD: {
        const auto* returned = static_cast<const amqp_basic_return_t*>(method.decoded);
        const std::string routingKey = Text(returned->routing_key);
        const std::string exchange = Text(returned->exchange);
        std::string why = exchange.empty() ? "no queue is named " + routingKey
                                           : "the exchange " + exchange + " routes nothing for " + routingKey;
        returns.push_back(why + ": " + BrokerSaid(returned->reply_code, returned->reply_text));
        break;
    }
    case AMQP_CHANNEL_CLOSE_METHOD: {
        const auto* close = static_cast<const amqp_channel_close_t*>(method.decoded);
        amqp_channel_close_ok_t ok{};
        amqp_send_method(connection, frame.channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
        Broke(BrokerSaid(close->reply_code, close->reply_text));
        break;
    }
    case AMQP_CONNECTION_CLOSE_METHOD: {
        amqp_connection_close_ok_t ok{};
        amqp_send_method(connection, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
        // A node that shuts down says so (CONNECTION_FORCED): the loss is
        // told, and the next node taken.
        Broke(std::string());
        break;
    }
    default:
        break; // connection.blocked and the like: the window holds what waits meanwhile
    }
}

void CRabbitClient::OnAck(std::uint64_t tag, bool multiple)
{
    // The broker returns an unroutable message and then acks it: the first
    // ack after a return is the returned message's, and one with
    // `multiple` then covers no other that was not acked before.
    std::string returnedWhy;
    if (!returns.empty()) {
        returnedWhy = std::move(returns.front());
        returns.pop_front();
    }
    const auto first = multiple ? inFlight.begin() : inFlight.find(tag);
    const auto last = multiple ? inFlight.upper_bound(tag) : first == inFlight.end() ? first : std::next(first);
    std::uint64_t returnedKey = 0;
    confirmedKeys.clear();
    for (auto it = first; it != last; ++it) {
        if (!returnedWhy.empty() && it->first == tag) {
            returnedKey = it->second;
        } else {
            confirmedKeys.push_back(it->second);
        }
    }
    inFlight.erase(first, last);
    // The reports may publish again from here (into `inFlight`, never into
    // `confirmedKeys`).
    if (returnedKey != 0) {
        events.Refused(returnedKey, RefusalKind::forGood, returnedWhy);
    }
    for (const std::uint64_t key : confirmedKeys) {
        events.Confirmed(key);
    }
}

void CRabbitClient::OnNack(std::uint64_t tag, bool multiple)
{
    // Refused for now (a queue that cannot take more, a leader that is
    // away): the core tells it, and sends it again after a pause.
    std::vector<std::uint64_t> keys;
    const auto end = multiple ? inFlight.upper_bound(tag) : inFlight.find(tag);
    if (multiple) {
        for (auto it = inFlight.begin(); it != end; ++it) {
            keys.push_back(it->second);
        }
        inFlight.erase(inFlight.begin(), end);
    } else if (end != inFlight.end()) {
        keys.push_back(end->second);
        inFlight.erase(end);
    }
    // A nack says no more than that: the likely causes, in words.
    static const std::string reason =
        "basic.nack: the queue takes no more for now, as a full one with overflow reject-publish, or one whose "
        "leader is away";
    for (const std::uint64_t key : keys) {
        events.Refused(key, RefusalKind::later, reason);
    }
}

void CRabbitClient::PublishQueued()
{
    {
        const std::lock_guard<std::mutex> lock(queueMutex);
        if (queued.empty()) {
            return;
        }
        taken.swap(queued);
    }
    std::vector<CQueued> publishing;
    publishing.swap(taken); // a publish from a report made below may take `taken` again
    for (const CQueued& entry : publishing) {
        if (broken || !PublishNow(entry.key, entry.destination, entry.replyAddress, entry.id, entry.payload)) {
            stranded.push_back(entry.key);
        }
    }
    publishing.clear();
    if (taken.empty()) {
        taken.swap(publishing); // kept for its capacity
    }
}

bool CRabbitClient::PublishNow(std::uint64_t key, std::string_view destination, std::string_view replyAddress,
                               std::string_view id, std::string_view payload)
{
    const std::string refusal = Declared(destination);
    if (broken) {
        return false;
    }
    if (!refusal.empty()) {
        events.Refused(key, RefusalKind::forGood, refusal);
        return true;
    }
    amqp_basic_properties_t properties{};
    properties._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_CONTENT_ENCODING_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
    properties.content_type = amqp_cstring_bytes("application/xml");
    properties.content_encoding = amqp_cstring_bytes("utf-8");
    properties.delivery_mode = 2; // persistent
    if (!replyAddress.empty()) {
        properties._flags |= AMQP_BASIC_REPLY_TO_FLAG;
        properties.reply_to = Bytes(replyAddress);
    }
    if (!id.empty()) {
        // So that a consumer can tell a repeat.
        properties._flags |= AMQP_BASIC_MESSAGE_ID_FLAG;
        properties.message_id = Bytes(id);
    }
    const amqp_bytes_t exchange = settings.exchange.empty() ? amqp_empty_bytes : Bytes(settings.exchange);
    const int status = amqp_basic_publish(connection, publishChannel, exchange, Bytes(destination), 1, 0,
                                          &properties, Bytes(payload));
    wrote = true;
    if (status != AMQP_STATUS_OK) {
        Broke(std::string());
        return false;
    }
    inFlight.emplace(nextTag++, key);
    return true;
}

std::string CRabbitClient::Declared(std::string_view destination)
{
    if (!settings.declareQuorum) {
        return std::string();
    }
    const auto known = declarations.find(destination);
    if (known != declarations.end()) {
        return known->second;
    }
    wrote = true; // the requests below
    const amqp_bytes_t name = Bytes(destination);
    const std::string queue(destination);
    amqp_table_entry_t type;
    type.key = amqp_cstring_bytes("x-queue-type");
    type.value.kind = AMQP_FIELD_KIND_UTF8;
    type.value.value.bytes = amqp_cstring_bytes("quorum");
    const amqp_table_t quorum{1, &type};
    // A request the broker refuses closes the declaring channel: opened
    // again for the next.
    const auto reopen = [this] {
        amqp_channel_close_ok_t ok{};
        if (amqp_send_method(connection, declareChannel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok) != AMQP_STATUS_OK) {
            return false;
        }
        amqp_channel_open(connection, declareChannel);
        return amqp_get_rpc_reply(connection).reply_type == AMQP_RESPONSE_NORMAL;
    };
    const auto declare = [&](bool passive, int& code) {
        amqp_queue_declare(connection, declareChannel, name, passive ? 1 : 0, 1, 0, 0,
                           passive ? amqp_empty_table : quorum);
        const amqp_rpc_reply_t reply = amqp_get_rpc_reply(connection);
        std::string text = ReplyText(reply, code);
        if (reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
            if (!reopen()) {
                Broke(std::string());
            }
        } else if (!text.empty()) {
            Broke(std::string()); // the connection went
        }
        return text;
    };

    std::string why;
    int code = 0;
    std::string text = declare(true, code);
    if (broken) {
        return std::string();
    }
    if (text.empty()) {
        // It is there: declared again as a quorum queue, which the broker
        // refuses when it is of another kind.
        text = declare(false, code);
        if (code == replyPreconditionFailed) {
            why = "a queue named " + queue + " is there and is not a durable quorum queue (" + text + ")";
        }
        // Refused (403): no right to declare it, but it is there.
    } else if (code == replyNotFound) {
        text = declare(false, code);
        if (!text.empty()) {
            why = "the quorum queue " + queue + " cannot be declared (" + text + ")";
        }
    } else {
        why = "the queue " + queue + " cannot be looked for (" + text + ")";
    }
    if (broken) {
        return std::string();
    }
    declarations.emplace(queue, why);
    return why;
}

} // namespace qel::messaging
