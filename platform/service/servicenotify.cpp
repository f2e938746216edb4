/*
 * The constructor turns the environment into a socket address and a watchdog interval, and Notify
 * sends each state to that address as one datagram, with no connection. An absent or unusable
 * $NOTIFY_SOCKET ends the constructor early, so socketFile stays -1 and Notify returns false.
 */
#include "service/servicenotify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace qel::platform {

namespace {

// A decimal number, or nothing for anything else.
bool ParseNumber(const char* text, unsigned long long& number)
{
    // strtoull would skip leading spaces and take a sign, turning "-1" into the largest value, so
    // the first character must be a digit.
    if (text == nullptr || *text < '0' || *text > '9') {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    number = std::strtoull(text, &end, 10);
    return errno == 0 && *end == '\0';
}

} // namespace

CServiceNotifier::CServiceNotifier()
{
    const char* name = std::getenv("NOTIFY_SOCKET");
    if (name == nullptr || (name[0] != '/' && name[0] != '@') || name[1] == '\0') {
        return;
    }
    sockaddr_un socketAddress{};
    const std::size_t length = std::strlen(name);
    if (length >= sizeof socketAddress.sun_path) {
        return;
    }
    socketAddress.sun_family = AF_UNIX;
    std::memcpy(socketAddress.sun_path, name, length);
    if (name[0] == '@') {
        socketAddress.sun_path[0] = '\0'; // an abstract name
    }
    // The address ends with the name's last byte, with no NUL counted, because in an abstract name
    // every byte within the length is significant: "@abc" gives a zero byte and "abc", four bytes
    // after the family.
    address.assign(reinterpret_cast<const char*>(&socketAddress), offsetof(sockaddr_un, sun_path) + length);
    socketFile = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The watchdog is this process's only if $WATCHDOG_PID, when set, names it.
    unsigned long long usec = 0;
    unsigned long long pid = 0;
    const char* watchdogPid = std::getenv("WATCHDOG_PID");
    const bool ours = watchdogPid == nullptr || (ParseNumber(watchdogPid, pid) && pid == static_cast<unsigned long long>(getpid()));
    if (ours && ParseNumber(std::getenv("WATCHDOG_USEC"), usec) && usec > 0) {
        watchdog = std::chrono::microseconds(usec);
    }
}

CServiceNotifier::~CServiceNotifier()
{
    if (socketFile >= 0) {
        close(socketFile);
    }
}

bool CServiceNotifier::Notify(const std::string& state)
{
    if (socketFile < 0) {
        return false;
    }
    const ssize_t sent = sendto(socketFile, state.data(), state.size(), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(address.data()),
                                static_cast<socklen_t>(address.size()));
    return sent == static_cast<ssize_t>(state.size());
}

} // namespace qel::platform
