// Many threads storing into one file spool at once, through one transport
// and through two (as two processes would): nothing is lost, every file is
// whole and named once, and the spool's bounds hold exactly.
#include "messaging/filespool.h"
#include "messaging/filetransport.h"
#include "messaging/spoolcount.h"
#include "messaging/transporturl.h"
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

namespace fs = std::filesystem;
using testing::CTempFolder;

const std::u16string destination = u"QEL/MFG/BACKEND/METRICS/MSG";
constexpr int threadCount = 8;

std::shared_ptr<CTransport> FileTransport(const std::string& folder, const std::string& options = std::string())
{
    return MakeFileTransport(ParseTransportUrl("file:" + folder + options));
}

// The files waiting in new/, by name, with their contents.
std::map<std::string, std::string> Waiting(const fs::path& spool)
{
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(spool / "QEL/MFG/BACKEND/METRICS/MSG/new")) {
        std::ifstream in(entry.path(), std::ios::binary);
        files[entry.path().filename().string()] =
            std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    return files;
}

// The spool's shared count, which must be there already.
CSpoolFigures SharedCount(const std::string& spool)
{
    const int root = open(spool.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const std::shared_ptr<CSpoolCount> count = CSpoolCount::Open(root, spool, [] {
        ADD_FAILURE() << "the spool had no count";
        return CSpoolFigures{0, 0};
    });
    close(root);
    return count->Figures();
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

TEST(FileSpoolThreads, ManyThreadsSendingLoseNothingAndWriteEachFileWholeOnce)
{
    CTempFolder temp;
    const std::shared_ptr<CTransport> transport = FileTransport(temp.path);
    constexpr int perThread = 150;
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
    std::uint64_t bytes = 0;
    for (int thread = 0; thread < threadCount; ++thread) {
        for (int i = 0; i < perThread; ++i) {
            expected.insert(std::string(static_cast<std::size_t>(1 + (i * 37) % 3000), static_cast<char>('a' + thread)) +
                            "#" + std::string(1, static_cast<char>('0' + i % 10)));
            bytes += static_cast<std::uint64_t>(1 + (i * 37) % 3000) + 2;
        }
    }
    const std::map<std::string, std::string> waiting = Waiting(temp.path);
    std::multiset<std::string> found;
    for (const auto& [name, contents] : waiting) {
        found.insert(contents);
    }
    EXPECT_EQ(found, expected); // each message once, whole, in a file of its own
    EXPECT_TRUE(fs::is_empty(temp.path + "/QEL/MFG/BACKEND/METRICS/MSG/tmp"));
    EXPECT_EQ(SharedCount(temp.path), (CSpoolFigures{waiting.size(), bytes}));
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
    // transport), and a walk counts what was being written meanwhile, by
    // stores then refused: the count errs high by at most those, never low,
    // until the next walk sets it true.
    const CSpoolFigures counted = SharedCount(temp.path);
    EXPECT_GE(counted.first, static_cast<std::uint64_t>(maxFiles));
    EXPECT_LE(counted.first, static_cast<std::uint64_t>(maxFiles + 2 * threadCount));
    CFileSpool relay(temp.path, CSpoolLimits{});
    relay.Recount();
    EXPECT_EQ(SharedCount(temp.path), (CSpoolFigures{maxFiles, maxFiles}));
}

} // namespace
} // namespace qel::messaging
