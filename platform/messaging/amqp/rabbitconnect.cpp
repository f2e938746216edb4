// How the AMQP client opens a connection to one node: the socket, made
// without blocking, TLS and its certificates, the login, and the channels.
#include "messaging/amqp/rabbitclient.h"
#include "messaging/amqp/rabbitreplies.h"

#include <amqp_framing.h>
#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <openssl/ssl.h>

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <utility>

namespace qel::messaging {

namespace {

// A TCP and TLS connect, and each request to the broker (the login, a
// declaration), may take this long before the node is given up.
constexpr timeval connectTimeout{10, 0};
constexpr timeval requestTimeout{10, 0};
constexpr int frameMax = 131072;

// A socket or TLS connect that failed, as the MQTT client says it.
constexpr const char* connectFailure = "TCP/TLS connect failure";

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

// An encrypted private key fails to load instead of prompting on a terminal.
int NoKeyPassword(char*, int, int, void*) { return 0; }

} // namespace

bool CRabbitClient::OpenNode(const CAmqpHost& host, CConnectProblem& problem, const std::atomic<bool>& stopping)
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
        EndConnection(false);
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
        const int fd = ConnectTcp(host, problem, stopping);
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
        // Known to Cut from here on, so that it can cut what waits on it.
        // EndConnection, which `fail` calls, takes this lock itself.
        const std::lock_guard<std::mutex> lock(socketMutex);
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

int CRabbitClient::ConnectTcp(const CAmqpHost& host, CConnectProblem& problem, const std::atomic<bool>& stopping)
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
            // Waits for the connect, or for the stop's wake-up.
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
                // Read before the flag is looked at: the stop sets it before
                // it wakes this thread, so no wake-up of its is lost.
                std::uint64_t count = 0;
                [[maybe_unused]] const ssize_t read = ::read(wakeFd, &count, sizeof count);
                if (stopping) {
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

} // namespace qel::messaging
