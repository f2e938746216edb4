/*
 * Finds, probes and holds TCP ports on the loopback by making real sockets and letting the kernel
 * answer. A picked port is only known to have been free a moment ago, since its socket is closed
 * before the number is returned; callers must be ready to find it taken. PickBrokerPort adds the
 * hook to FreeLoopbackPort, and the hook is the one piece of state shared between calls.
 */
#include "support/loopback_ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>

namespace qel::testing {

namespace {

// Guards portPicked, which may be set on one thread while another picks a port.
std::mutex hookMutex;
std::function<void(int)> portPicked;

sockaddr_in Ipv4Loopback(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

sockaddr_in6 Ipv6Loopback(int port)
{
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(static_cast<std::uint16_t>(port));
    address.sin6_addr = in6addr_loopback;
    return address;
}

// Connects to (or binds) `address` with a fresh socket, closed again.
template <typename Address>
bool Reaches(const Address& address, bool bindOnly)
{
    // The family is read from the address itself, so one template serves IPv4 and IPv6.
    const int socketFd = socket(reinterpret_cast<const sockaddr*>(&address)->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socketFd < 0) {
        return false;
    }
    const auto* raw = reinterpret_cast<const sockaddr*>(&address);
    const bool done = bindOnly ? bind(socketFd, raw, sizeof address) == 0 : connect(socketFd, raw, sizeof address) == 0;
    close(socketFd);
    return done;
}

} // namespace

int FreeLoopbackPort()
{
    const int socketFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socketFd < 0) {
        throw std::runtime_error("cannot make a socket to find a free port");
    }
    // Port 0 lets the kernel choose; getsockname then overwrites address with the port it chose.
    sockaddr_in address = Ipv4Loopback(0);
    socklen_t length = sizeof address;
    if (bind(socketFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(socketFd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(socketFd);
        throw std::runtime_error("cannot bind 127.0.0.1:0 to find a free port");
    }
    close(socketFd);
    return ntohs(address.sin_port);
}

int PickBrokerPort()
{
    const int port = FreeLoopbackPort();
    std::function<void(int)> hook;
    {
        // The hook is copied under the lock and run after it, so a hook that calls
        // SetPortPickedHook does not deadlock.
        const std::lock_guard<std::mutex> lock(hookMutex);
        hook = portPicked;
    }
    if (hook) {
        hook(port);
    }
    return port;
}

void SetPortPickedHook(std::function<void(int port)> hook)
{
    const std::lock_guard<std::mutex> lock(hookMutex);
    portPicked = std::move(hook);
}

bool LoopbackAccepts(int port) { return Reaches(Ipv4Loopback(port), false); }

bool Ipv6LoopbackAccepts(int port) { return Reaches(Ipv6Loopback(port), false); }

bool Ipv6LoopbackPortFree(int port) { return Reaches(Ipv6Loopback(port), true); }

// Port 0 cannot collide with a port in use, so the answer depends on the address and not on a
// particular port.
bool HasIpv6Loopback() { return Ipv6LoopbackPortFree(0); }

CHeldLoopbackPort::CHeldLoopbackPort(int port) : socketFd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
{
    const sockaddr_in address = Ipv4Loopback(port);
    if (socketFd < 0 || bind(socketFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // The destructor does not run when a constructor throws, so the socket is closed here.
        if (socketFd >= 0) {
            close(socketFd);
        }
        throw std::runtime_error("cannot hold 127.0.0.1:" + std::to_string(port));
    }
}

CHeldLoopbackPort::~CHeldLoopbackPort() { close(socketFd); }

} // namespace qel::testing
