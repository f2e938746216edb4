// Tells the service manager that started this process how it is, by the
// datagram protocol of sd_notify(3): one datagram of "NAME=value" lines to
// the AF_UNIX socket that $NOTIFY_SOCKET names (a path, or an abstract name
// written with a leading '@'). Without $NOTIFY_SOCKET nothing is sent.
#ifndef QEL_PLATFORM_SERVICE_SERVICENOTIFY_H
#define QEL_PLATFORM_SERVICE_SERVICENOTIFY_H

#include <chrono>
#include <string>

namespace qel::platform {

class CServiceNotifier {
public:
    // Reads $NOTIFY_SOCKET, $WATCHDOG_USEC and $WATCHDOG_PID.
    CServiceNotifier();
    ~CServiceNotifier();
    CServiceNotifier(const CServiceNotifier&) = delete;
    CServiceNotifier& operator=(const CServiceNotifier&) = delete;

    // Whether a service manager listens.
    bool Active() const { return socketFile >= 0; }
    // How often the manager wants WATCHDOG=1 at the least (zero: never).
    std::chrono::microseconds WatchdogInterval() const { return watchdog; }
    // Sends `state` ("READY=1\nSTATUS=..."); false when it could not be
    // sent (nothing is retried: the manager's own timeouts tell).
    bool Notify(const std::string& state);

private:
    int socketFile = -1;
    std::string address; // the sockaddr_un as sent
    std::chrono::microseconds watchdog{0};
};

} // namespace qel::platform

#endif
