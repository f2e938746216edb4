// Ports on the loopback for the brokers the tests start: free ones to pick,
// and whether something listens on one.
#ifndef VXMETRICS_TESTS_LOOPBACK_PORTS_H
#define VXMETRICS_TESTS_LOOPBACK_PORTS_H

#include <functional>

namespace qel::testing {

// A port on 127.0.0.1 that nothing listens on at the moment of the call
// (the kernel's choice for a bind to port 0).
int FreeLoopbackPort();

// A free port as FreeLoopbackPort, for a broker about to start on it: the
// hook set with SetPortPickedHook sees it first.
int PickBrokerPort();

// Test seam: `hook` runs with every port PickBrokerPort picks, before it is
// returned, so that a test can take the port between the pick and the
// broker's start. An empty function removes it.
void SetPortPickedHook(std::function<void(int port)> hook);

// Whether a connection to 127.0.0.1:port, or [::1]:port, is accepted now.
bool LoopbackAccepts(int port);
bool Ipv6LoopbackAccepts(int port);

// Whether a socket can be bound to [::1]:port now: the machine has an IPv6
// loopback, and nothing holds the port there.
bool Ipv6LoopbackPortFree(int port);

// Whether this machine has an IPv6 loopback: a socket can be bound to ::1.
bool HasIpv6Loopback();

// Holds 127.0.0.1:port while it lives, as another program's socket would:
// bound, without SO_REUSEADDR, not listening (a connection is refused, a
// broker's bind fails). Throws std::runtime_error when the port is not free.
class CHeldLoopbackPort {
public:
    explicit CHeldLoopbackPort(int port);
    ~CHeldLoopbackPort();
    CHeldLoopbackPort(const CHeldLoopbackPort&) = delete;
    CHeldLoopbackPort& operator=(const CHeldLoopbackPort&) = delete;

private:
    int socketFd = -1;
};

} // namespace qel::testing

#endif
