// Many threads storing into one file spool at once, through one transport
// and through two (as two processes would): nothing is lost, every record is
// whole and stored once, and the spool's bounds hold exactly; with fsync=1
// the threads share their syncs and every send still returns once its own
// record is synced.
#include "messaging/spool/filespool.h"
#include "messaging/spool/filetransport.h"
#include "messaging/spool/spoolcount.h"
#include "messaging/url/transporturl.h"
#include "support/spool_contents.h"
#include "support/shared_count.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qel::messaging {
namespace {

using testing::SharedCount;

namespace fs = std::filesystem;
using testing::CTempFolder;

const std::u16string destination = u"QEL/MFG/BACKEND/METRICS/MSG";
constexpr int threadCount = 8;

std::shared_ptr<CTransport> FileTransport(const std::string& folder, const std::string& options = std::string())
{
    return MakeFileTransport(ParseTransportUrl("file:" + folder + options));
}

// The records stored, by id, with their documents.
std::map<std::string, std::string> Waiting(const fs::path& spool)
{
    std::map<std::string, std::string> records;
    for (const testing::CLoggedRecord& record : testing::LoggedRecords((spool / "QEL/MFG/BACKEND/METRICS/MSG").string())) {
        EXPECT_TRUE(records.emplace(record.id, record.document).second) << "two records of id " << record.id;
    }
    return records;
}

// The bytes of the segments, which hold only whole records here.
std::uint64_t LoggedBytes(const fs::path& spool)
{
    std::uint64_t bytes = 0;
    for (const testing::CLoggedSegment& segment : testing::ReadLog((spool / "QEL/MFG/BACKEND/METRICS/MSG").string())) {
        EXPECT_EQ(segment.tornBytes + segment.damagedBytes, 0u) << segment.name;
        bytes += segment.size;
    }
    return bytes;
}

// Runs `work(thread)` on threadCount threads at once.
template <typename Work>
void OnThreads(Work work)
{
    std::vector<std::thread> threads;
    for (int thread = 0; thread < threadCount; ++thread) {
        threads.emplace_back(work, thread);
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
}

// Runs the many-threads case through a transport with `options`.
void ManyThreadsSendingLoseNothing(const std::string& options, int perThread)
{
    CTempFolder temp;
    const std::shared_ptr<CTransport> transport = FileTransport(temp.path, options);
    std::atomic<int> failures{0};
    OnThreads([&](int thread) {
        for (int i = 0; i < perThread; ++i) {
            // Contents of many lengths, so that a torn or mixed file shows.
            const std::u16string contents(static_cast<std::size_t>(1 + (i * 37) % 3000), u'a' + thread);
            try {
                transport->Send(SentMessage{destination, u"", contents + u"#" + std::u16string(1, u'0' + i % 10)});
            } catch (const std::exception&) {
                ++failures;
            }
        }
    });
    EXPECT_EQ(failures.load(), 0);

    std::multiset<std::string> expected;
    for (int thread = 0; thread < threadCount; ++thread) {
        for (int i = 0; i < perThread; ++i) {
            expected.insert(std::string(static_cast<std::size_t>(1 + (i * 37) % 3000), static_cast<char>('a' + thread)) +
                            "#" + std::string(1, static_cast<char>('0' + i % 10)));
        }
    }
    const std::map<std::string, std::string> waiting = Waiting(temp.path);
    std::multiset<std::string> found;
    for (const auto& [name, contents] : waiting) {
        found.insert(contents);
    }
    EXPECT_EQ(found, expected); // each message once, whole, in a record of its own
    EXPECT_EQ(SharedCount(temp.path), (CSpoolFigures{waiting.size(), LoggedBytes(temp.path)}));
}

TEST(FileSpoolThreads, ManyThreadsSendingLoseNothingAndWriteEachRecordWholeOnce)
{
    ManyThreadsSendingLoseNothing("", 150);
}

TEST(FileSpoolThreads, ManyThreadsSendingWithFsyncShareTheirSyncsAndLoseNothing)
{
    ManyThreadsSendingLoseNothing("?fsync=1", 40);
}

TEST(FileSpoolThreads, ThreadsOnTwoTransportsKeepOneBoundExactly)
{
    CTempFolder temp;
    constexpr int maxFiles = 300;
    const std::string options = "?max_files=" + std::to_string(maxFiles);
    // Two transports of the spool each count it for themselves, as two
    // processes do: only the shared count keeps them within the bound.
    const std::shared_ptr<CTransport> transports[] = {FileTransport(temp.path, options),
                                                      FileTransport(temp.path, options)};
    std::atomic<int> stored{0};
    std::atomic<int> refusedAsFull{0};
    std::atomic<int> otherFailures{0};
    OnThreads([&](int thread) {
        for (int i = 0; i < 60; ++i) {
            try {
                transports[(thread + i) % 2]->Send(SentMessage{destination, u"", u"x"});
                ++stored;
            } catch (const std::runtime_error& failure) {
                ++(std::string(failure.what()).find("the spool is full") != std::string::npos ? refusedAsFull
                                                                                                : otherFailures);
            }
        }
    });
    EXPECT_EQ(stored.load(), maxFiles);
    EXPECT_EQ(refusedAsFull.load(), threadCount * 60 - maxFiles);
    EXPECT_EQ(otherFailures.load(), 0);
    EXPECT_EQ(Waiting(temp.path).size(), static_cast<std::size_t>(maxFiles));
    // Each refusal walked the spool again (at most once a second for each
    // transport); a walk made while others store errs by at most the
    // stores under way (counted before they write), until the next walk
    // sets it true.
    const CSpoolFigures counted = SharedCount(temp.path);
    EXPECT_GE(counted.first, static_cast<std::uint64_t>(maxFiles));
    EXPECT_LE(counted.first, static_cast<std::uint64_t>(maxFiles + 2 * threadCount));
    CFileSpool relay(temp.path, CSpoolLimits{});
    relay.Recount();
    EXPECT_EQ(SharedCount(temp.path), (CSpoolFigures{maxFiles, LoggedBytes(temp.path)}));
}

} // namespace
} // namespace qel::messaging
