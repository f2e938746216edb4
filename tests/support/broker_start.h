// Starting a broker on ports picked a moment before: another program may take
// one between the pick and the broker's bind (a port from a bind to 0 is
// anyone's again at once). Every start, the first and every restart, then
// moves to fresh ports and tries again.
#ifndef VXMETRICS_TESTS_BROKER_START_H
#define VXMETRICS_TESTS_BROKER_START_H

#include <functional>
#include <string>

namespace qel::testing {

// Whether a broker's log or failure text tells that it could not bind an
// address (mosquitto: "Address already in use"; Erlang: eaddrinuse).
bool TellsAddressInUse(const std::string& text);

// Calls `start`, which starts the broker on its current ports and returns
// once it is up, or throws std::runtime_error with the broker's log. When
// that text tells an address in use, `repick` gives the broker fresh ports
// (through PickBrokerPort) and `start` runs again, `attempts` times at most;
// any other failure, or the last one, is thrown on. Each move is noted on
// standard error.
void StartMovingOffTakenPorts(const std::function<void()>& start, const std::function<void()>& repick,
                              int attempts = 4);

} // namespace qel::testing

#endif
