// A TCP listener on 127.0.0.1 that takes connections and never says a word:
// a broker host that hangs. The kernel completes each connection into the
// listen queue; nothing ever reads from it or answers.
#ifndef QEL_TESTS_SUPPORT_SILENT_LISTENER_H
#define QEL_TESTS_SUPPORT_SILENT_LISTENER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace qel::testing {

class CSilentListener {
public:
    CSilentListener()
    {
        socketFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (socketFd < 0 || bind(socketFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            listen(socketFd, 128) != 0 ||
            getsockname(socketFd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            if (socketFd >= 0) {
                close(socketFd);
            }
            throw std::runtime_error("cannot listen on 127.0.0.1 for a silent host");
        }
        port = ntohs(address.sin_port);
    }
    ~CSilentListener() { close(socketFd); }
    CSilentListener(const CSilentListener&) = delete;
    CSilentListener& operator=(const CSilentListener&) = delete;

    int Port() const { return port; }

private:
    int socketFd = -1;
    int port = 0;
};

} // namespace qel::testing

#endif
