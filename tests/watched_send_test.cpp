// A send with a watcher, on the transports that deliver on the calling
// thread: the message is told delivered as the send returns, and a send that
// is refused tells nothing.
#include "messaging/inprocess/memorytransport.h"
#include "messaging/interface/transportregistry.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace qel::messaging {
namespace {

class CToldLines final : public CDeliveryWatcher {
public:
    void Delivered(std::uint64_t tag) override { lines.push_back(std::to_string(tag) + " delivered"); }
    void RefusedForGood(std::uint64_t tag, const std::string& reason) override
    {
        lines.push_back(std::to_string(tag) + " refused: " + reason);
    }

    std::vector<std::string> lines;
};

TEST(WatchedSend, ATransportThatDeliversAtOnceTellsSoAsTheSendReturns)
{
    testing::CTempFolder temp;
    for (const std::string& url : {std::string("memory:"), "file:" + temp.path + "/spool"}) {
        const std::shared_ptr<CTransport> transport = MakeTransport(url);
        CToldLines told;
        transport->Send(SentMessage{u"QEL/MFG/BACKEND/METRICS/MSG", u"", u"<x/>"}, 7, told);
        EXPECT_EQ(told.lines, std::vector<std::string>{"7 delivered"}) << url;
        if (url != "memory:") {
            // A destination no spool folder may name.
            EXPECT_THROW(transport->Send(SentMessage{u"a\\b", u"", u"<x/>"}, 8, told), std::invalid_argument);
        }
        transport->Shutdown(std::chrono::milliseconds(0));
        EXPECT_THROW(transport->Send(SentMessage{u"QEL/MFG/BACKEND/METRICS/MSG", u"", u"<x/>"}, 9, told),
                     std::runtime_error)
            << url;
        EXPECT_EQ(told.lines, std::vector<std::string>{"7 delivered"}) << url;
    }
    CMemoryTransport::TakeAll();
}

} // namespace
} // namespace qel::messaging
