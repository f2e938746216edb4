// Every transport refuses sends once it is shut down, and keeps nothing of
// them.
#include "messaging/inprocess/memorytransport.h"
#include "messaging/interface/transportregistry.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace qel::messaging {
namespace {

namespace fs = std::filesystem;

TEST(TransportShutdown, EveryTransportRefusesLaterSends)
{
    testing::CTempFolder temp;
    const std::string urls[] = {
        "memory:",
        "stdout:",
        "file:" + temp.path + "/spool",
        // No broker listens there: the send only queues.
        "mqtt://127.0.0.1:9?spool=" + temp.path + "/exit-spool",
    };
    CMemoryTransport::TakeAll();
    for (const std::string& url : urls) {
        const std::shared_ptr<CTransport> transport = MakeTransport(url);
        transport->Shutdown(std::chrono::milliseconds(0));
        try {
            transport->Send(SentMessage{u"QEL/MFG/BACKEND/METRICS/MSG", u"", u"late"});
            ADD_FAILURE() << url << " took a send after its shutdown";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(" is shut down"), std::string::npos) << url << ": " << e.what();
        }
        EXPECT_TRUE(transport->Shutdown(std::chrono::milliseconds(0))) << url;
    }
    EXPECT_TRUE(CMemoryTransport::TakeAll().empty());
    EXPECT_FALSE(fs::exists(temp.path + "/spool/QEL"));
    EXPECT_FALSE(fs::exists(temp.path + "/exit-spool/QEL"));
}

} // namespace
} // namespace qel::messaging
