// The spool's shared count against the user's own hand: figures that make no
// sense are not trusted, and the bound holds while the count file is made
// again under processes that store (each spool object here counts for itself,
// as a process does).
#include "messaging/spool/filespool.h"
#include "messaging/spool/spoolcount.h"
#include "support/spool_contents.h"
#include "support/shared_count.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qel::messaging {
namespace {

using testing::SharedCount;

namespace fs = std::filesystem;
using testing::CTempFolder;

const std::u16string destination = u"QEL/METRICS";

// The messages stored, and their bytes as the count has them (each
// record's frame).
CSpoolFigures Stored(const std::string& spool)
{
    CSpoolFigures stored{0, 0};
    for (const testing::CLoggedRecord& record : testing::LoggedRecords(spool + "/QEL/METRICS")) {
        ++stored.first;
        stored.second += 12 + 1 + record.id.size() + 4 + record.replyAddress.size() + record.document.size();
    }
    return stored;
}

std::size_t Waiting(const std::string& spool) { return Stored(spool).first; }

int StoreUpTo(CFileSpool& spool, int attempts)
{
    int stored = 0;
    for (int i = 0; i < attempts; ++i) {
        try {
            spool.Store(SentMessage{destination, u"", u"x"});
            ++stored;
        } catch (const std::runtime_error&) {
        }
    }
    return stored;
}

CSpoolLimits AtMost(std::uint64_t files)
{
    CSpoolLimits limits;
    limits.maxFiles = files;
    return limits;
}

// The count file's figures (spoolcount.cpp: magic, boot, files, bytes),
// written in place.
void PlantFigures(const std::string& spool, std::int64_t files, std::int64_t bytes)
{
    std::fstream count(spool + "/.vxmetrics-count", std::ios::in | std::ios::out | std::ios::binary);
    count.seekp(16);
    count.write(reinterpret_cast<const char*>(&files), sizeof files);
    count.write(reinterpret_cast<const char*>(&bytes), sizeof bytes);
}

TEST(SpoolCount, FiguresThatMakeNoSenseAreMadeAgainByAWalk)
{
    const std::pair<std::int64_t, std::int64_t> planted[] = {
        {-1000, 3},
        {3, -1000000},
        {-1, -1},
        {std::int64_t{1} << 60, 3},
        {3, std::int64_t{1} << 62},
    };
    for (const auto& [files, bytes] : planted) {
        SCOPED_TRACE(std::to_string(files) + " files, " + std::to_string(bytes) + " bytes");
        CTempFolder temp;
        {
            CFileSpool first(temp.path, AtMost(10));
            ASSERT_EQ(StoreUpTo(first, 3), 3);
        }
        PlantFigures(temp.path, files, bytes);
        // Three wait: a spool of four takes exactly one more, and counts it.
        CFileSpool later(temp.path, AtMost(4));
        EXPECT_EQ(StoreUpTo(later, 3), 1);
        EXPECT_EQ(Waiting(temp.path), 4u);
        EXPECT_EQ(SharedCount(temp.path), Stored(temp.path));
    }
}

TEST(SpoolCount, TheBoundHoldsWhileTheCountIsMadeAgainUnderWritersThatStore)
{
    CTempFolder temp;
    constexpr std::uint64_t maxFiles = 200;
    constexpr int spools = 4;
    constexpr int threadsEach = 8;
    // Three writers at work, 60 messages stored; then the count is removed,
    // a fourth writer comes and makes it again, and all store on.
    std::vector<std::unique_ptr<CFileSpool>> writers;
    for (int i = 0; i < spools; ++i) {
        writers.push_back(std::make_unique<CFileSpool>(temp.path, AtMost(maxFiles)));
    }
    for (int i = 0; i + 1 < spools; ++i) {
        ASSERT_EQ(StoreUpTo(*writers[static_cast<std::size_t>(i)], 20), 20);
    }
    fs::remove(temp.path + "/.vxmetrics-count");
    ASSERT_EQ(StoreUpTo(*writers[spools - 1], 1), 1);
    std::atomic<int> stored{1};
    std::vector<std::thread> threads;
    for (int i = 0; i < spools * threadsEach; ++i) {
        threads.emplace_back([&, i] { stored += StoreUpTo(*writers[static_cast<std::size_t>(i % spools)], 20); });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(60 + stored.load(), static_cast<int>(maxFiles));
    EXPECT_EQ(Waiting(temp.path), maxFiles);
}

} // namespace
} // namespace qel::messaging
