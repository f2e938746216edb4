// The relay's engine in-process, with no tool around it: what a spool holds
// reaches a memory transport oldest first and leaves the spool, and what the
// document check given finds wrong is set aside with its reason, from the
// log as from the old layout's files.
#include "messaging/inprocess/memorytransport.h"
#include "messaging/relay/spoolrelay.h"
#include "messaging/spool/filespool.h"
#include "support/old_spool.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace qel::messaging {
namespace {

namespace fs = std::filesystem;
using testing::CTempFolder;

const std::string destination = "orders/metrics";

SentMessage Message(const std::u16string& contents, const std::string& id)
{
    return SentMessage{u"orders/metrics", u"reply/to", contents, id};
}

// Stores `messages` as a writer that then goes away leaves them: in a
// closed segment of the log.
void StoreAndLeave(const std::string& folder, const std::vector<SentMessage>& messages)
{
    CFileSpool writer(folder, CSpoolLimits{});
    for (const SentMessage& message : messages) {
        writer.Store(message);
    }
    writer.CloseSegments();
}

// A relay of `folder` to a memory transport, with `check` as its document
// check, run once until the spool is done; the messages the transport took.
struct CRelayRun {
    std::vector<SentMessage> sent;
    std::uint64_t relayed = 0;
    std::uint64_t setAside = 0;
    std::uint64_t failed = 0;
    std::vector<std::string> reports;
    bool spoolEmpty = false;
};

CRelayRun RelayOnce(const std::string& folder, CSpoolRelay::CDocumentDefect check)
{
    CMemoryTransport::TakeAll();
    CFileSpool spool(folder, CSpoolLimits{});
    EXPECT_TRUE(spool.OpenExisting());
    const auto makeTarget = [] { return std::make_shared<CMemoryTransport>(); };
    CRelayRun run;
    {
        CSpoolRelay relay(spool, makeTarget(), makeTarget, std::chrono::seconds(10), 2, std::move(check));
        // Ends early once the spool is done; the bound only catches a hang.
        relay.Relay(std::chrono::seconds(20));
        relay.Finish();
        run.relayed = relay.Relayed();
        run.setAside = relay.SetAside();
        run.failed = relay.Failed();
        run.reports = relay.TakeReports();
    }
    run.sent = CMemoryTransport::TakeAll();
    const CSpoolCounts counts = spool.Count();
    run.spoolEmpty = counts.waiting == 0 && counts.held == 0 && spool.ListSegments(false).empty();
    return run;
}

std::string ReadText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(SpoolRelay, EveryRecordReachesTheTargetOldestFirstWithItsIdAndLeavesTheSpool)
{
    CTempFolder temp;
    const std::string folder = temp.path + "/spool";
    std::vector<SentMessage> stored;
    for (int i = 0; i < 5; ++i) {
        stored.push_back(Message(u"document " + std::u16string(1, static_cast<char16_t>(u'0' + i)),
                                 "id-" + std::to_string(i)));
    }
    StoreAndLeave(folder, stored);

    const CRelayRun run = RelayOnce(folder, nullptr);
    ASSERT_EQ(run.sent.size(), stored.size());
    for (std::size_t i = 0; i < stored.size(); ++i) {
        EXPECT_EQ(run.sent[i].destination, stored[i].destination);
        EXPECT_EQ(run.sent[i].replyAddress, stored[i].replyAddress);
        EXPECT_EQ(run.sent[i].contents, stored[i].contents);
        EXPECT_EQ(run.sent[i].messageId, stored[i].messageId);
    }
    EXPECT_EQ(run.relayed, stored.size());
    EXPECT_EQ(run.setAside, 0u);
    EXPECT_EQ(run.failed, 0u);
    EXPECT_TRUE(run.reports.empty());
    EXPECT_TRUE(run.spoolEmpty);
}

TEST(SpoolRelay, AMessageTheDocumentCheckFindsWrongIsSetAsideWithItsReasonAndTheRestFlow)
{
    struct Case {
        const char* name;
        // Puts the wrong message in the spool; returns its name in bad/ as
        // the relay's report begins it, or empty when that ends in a number
        // (the stretch of a segment).
        std::function<std::string(const std::string& folder)> plant;
    };
    const Case cases[] = {
        {"a record of the log",
         [](const std::string& folder) {
             StoreAndLeave(folder, {Message(u"broken", "id-broken")});
             return std::string();
         }},
        {"a file of the old layout",
         [](const std::string& folder) {
             const std::string name = "00000000000000000001.1_x.0000000001";
             testing::WriteOldMessage(testing::MakeOldSpool(folder, destination) / "new", name, "broken");
             return name;
         }},
    };
    const auto check = [](std::u16string_view contents) {
        return contents == u"broken" ? std::string("it is broken") : std::string();
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CTempFolder temp;
        const std::string folder = temp.path + "/spool";
        const std::string planted = c.plant(folder);
        const std::vector<SentMessage> good = {Message(u"good 1", "id-1"), Message(u"good 2", "id-2")};
        StoreAndLeave(folder, good);

        const CRelayRun run = RelayOnce(folder, check);
        ASSERT_EQ(run.sent.size(), good.size());
        for (std::size_t i = 0; i < good.size(); ++i) {
            EXPECT_EQ(run.sent[i].contents, good[i].contents);
        }
        EXPECT_EQ(run.relayed, good.size());
        EXPECT_EQ(run.setAside, 1u);
        EXPECT_EQ(run.failed, 0u);
        ASSERT_EQ(run.reports.size(), 1u);
        const std::string bad = folder + "/" + destination + "/bad/";
        const std::string report = run.reports[0];
        ASSERT_EQ(report.rfind("set aside " + bad + planted, 0), 0u) << report;
        const std::string suffix = ": it is broken";
        ASSERT_GE(report.size(), suffix.size());
        EXPECT_EQ(report.substr(report.size() - suffix.size()), suffix) << report;
        const std::string path = report.substr(std::string("set aside ").size(),
                                               report.size() - suffix.size() - std::string("set aside ").size());
        EXPECT_NE(ReadText(path).find("broken"), std::string::npos) << path;
        EXPECT_EQ(ReadText(path + ".why"), "it is broken\n") << path;
        EXPECT_TRUE(run.spoolEmpty);
    }
}

} // namespace
} // namespace qel::messaging
