#include "messaging/amqp/rabbitclient.h"

#include "messaging/core/brokeraddress.h"

#include "textconversion.h"
#include "threadname.h"
#include "utf16.h"

#include <amqp.h>

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <utility>

namespace qel::messaging {

namespace {

// How long a polite close at the end may wait for the broker.
constexpr timeval closeTimeout{1, 0};

// The I/O thread's own client, so that a publish knows it runs there.
thread_local const CRabbitClient* ioThreadOf = nullptr;

std::string HostAndPort(const CAmqpHost& host)
{
    const bool ipv6 = host.host.find(':') != std::string::npos;
    return (ipv6 ? "[" + host.host + "]" : host.host) + ":" + std::to_string(host.port);
}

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
    if (wakeFd >= 0) {
        close(wakeFd);
    }
}

// An address as an AMQP routing key (or reply-to), or why it cannot be one.
void CRabbitClient::WireAddress(const std::u16string& address, const char* what, std::string& wire) const
{
    const bool destination = std::string_view(what) == "destination";
    const auto refuse = [&](const std::string& why) {
        throw std::invalid_argument(std::string(what) + " \"" + PrintableAddress(address) + "\" cannot be an AMQP " +
                                    (destination ? "routing key: " : "reply-to address: ") + why);
    };
    if (address.empty()) {
        refuse("it is empty");
    }
    const std::string why = ConvertAddress(address, 255, wire);
    if (!why.empty()) {
        refuse(why);
    }
}

void CRabbitClient::NameConnectionThread() const { platform::NameThisThread("vx-amqp"); }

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

void CRabbitClient::Wake()
{
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(wakeFd, &one, sizeof one);
}

void CRabbitClient::Cut()
{
    // The I/O thread forgets the socket, under this lock, before it closes
    // it; and it looks at the stop under it before it makes the socket known.
    const std::lock_guard<std::mutex> lock(socketMutex);
    if (socketFd >= 0) {
        shutdown(socketFd, SHUT_RDWR);
    }
}

bool CRabbitClient::Open(const std::atomic<bool>& stopping)
{
    ioThreadOf = this;
    const std::size_t hostCount = settings.hosts.size();
    std::vector<std::string> problems(hostCount);
    bool credentialsRefused = false; // by a node of this round
    bool certificateRefused = false;
    bool answered = false; // a node answered and refused
    for (std::size_t tried = 0; tried < hostCount; ++tried) {
        if (tried > 0 && stopping) {
            return false;
        }
        const std::size_t index = next;
        next = (next + 1) % hostCount;
        CConnectProblem problem;
        if (OpenNode(settings.hosts[index], problem, stopping)) {
            reconnecting = false;
            {
                const std::lock_guard<std::mutex> lock(queueMutex);
                up = true;
            }
            events.Connected(0);
            return true;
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
    }
    // After a loss, which was told, nodes that are not there are not news; a
    // broker that answers and refuses is (the credentials were told already).
    if ((!reconnecting || certificateRefused || answered) && !credentialsRefused) {
        std::string text = problems[0];
        for (std::size_t i = 1; i < hostCount; ++i) {
            text += "; " + problems[i];
        }
        events.ConnectFailed("cannot connect to " + settings.masked + ": " + text, false);
    }
    return false;
}

bool CRabbitClient::Close(bool stopping)
{
    const std::string channelClosed = brokenWhy;
    EndConnection(stopping);
    reconnecting = true;
    if (stopping || channelClosed.empty()) {
        return false; // the next node, at once
    }
    // The broker closed the publishing channel, and said why: told, and
    // tried again only after a while, since the same messages may well meet
    // the same answer.
    events.ConnectFailed("the broker at " + settings.masked + " closed the channel: " + channelClosed, false);
    return true;
}

void CRabbitClient::EndConnection(bool polite)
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
            // Forgotten before it is closed: Cut cuts only a socket that is
            // still this connection's.
            const std::lock_guard<std::mutex> lock(socketMutex);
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

} // namespace qel::messaging
