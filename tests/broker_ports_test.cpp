// The broker fixtures' ports: a port another program takes between the pick
// and the broker's bind is left for a fresh one, at the first start (the
// port taken through the fixture's seam, right after the pick) and at a
// restart (the port taken while the broker was down).
#include "support/loopback_ports.h"
#include "support/mosquitto_broker.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace qel::testing {
namespace {

// Takes the first port picked while it lives.
class CTakeFirstPick {
public:
    CTakeFirstPick()
    {
        SetPortPickedHook([this](int port) {
            if (held == nullptr) {
                held = std::make_unique<CHeldLoopbackPort>(port);
                taken = port;
            }
        });
    }
    ~CTakeFirstPick() { SetPortPickedHook({}); }
    CTakeFirstPick(const CTakeFirstPick&) = delete;
    CTakeFirstPick& operator=(const CTakeFirstPick&) = delete;

    std::unique_ptr<CHeldLoopbackPort> held;
    int taken = 0;
};

TEST(BrokerPorts, AMosquittoStartMovesOffAPortTakenMeanwhile)
{
    for (const bool restart : {false, true}) {
        SCOPED_TRACE(restart ? "a restart" : "the first start");
        std::unique_ptr<CTakeFirstPick> seam = restart ? nullptr : std::make_unique<CTakeFirstPick>();
        CMosquittoBroker broker;
        std::unique_ptr<CHeldLoopbackPort> held;
        int taken = 0;
        if (restart) {
            broker.Start();
            broker.Stop();
            taken = broker.Port();
            held = std::make_unique<CHeldLoopbackPort>(taken);
        } else {
            taken = seam->taken;
        }
        ASSERT_NE(taken, 0);
        broker.Start();
        seam.reset();
        EXPECT_NE(broker.Port(), taken);
        EXPECT_TRUE(LoopbackAccepts(broker.Port()));
        EXPECT_NE(broker.Log().find("Address already in use"), std::string::npos) << broker.Log();
    }
}

} // namespace
} // namespace qel::testing
