// Message files of the old spool layout (one file per message in new/ and
// cur/) as the relay and vxmetrics-spool read them: whatever is planted
// there is looked at before it is opened, and refused with its reason
// unless it is a regular file of one link no larger than the largest
// message.
#include "messaging/spool/filespool.h"
#include "messaging/spool/recordframe.h"
#include "support/old_spool.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace qel::messaging {
namespace {

namespace fs = std::filesystem;
using testing::CTempFolder;
using testing::MakeOldSpool;

const std::string destinationFolder = "QEL/METRICS";

// Whether anything opened `path` while `work` ran.
bool OpenedDuring(const fs::path& path, const std::function<void()>& work)
{
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    EXPECT_GE(watch, 0);
    EXPECT_GE(inotify_add_watch(watch, path.c_str(), IN_OPEN), 0);
    work();
    char events[4096];
    const bool opened = read(watch, events, sizeof events) > 0;
    close(watch);
    return opened;
}

TEST(LegacySpoolFiles, WhatIsNoPlainMessageIsRefusedBeforeItIsOpenedOrRead)
{
    CTempFolder temp;
    const std::string root = temp.path + "/spool";
    const fs::path destination = MakeOldSpool(root, destinationFolder);
    const fs::path outside = temp.path + "/outside";
    std::ofstream(outside) << "a file of the user's, outside the spool";
    struct CCase {
        const char* name;
        std::function<void(const fs::path&)> plant;
        const char* reason; // part of it
    };
    const CCase cases[] = {
        {"1.huge",
         [](const fs::path& at) {
             // 1 GiB, sparse: quick to make, and never to be read.
             const int file = open(at.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
             ASSERT_GE(file, 0);
             ASSERT_EQ(ftruncate(file, off_t{1} << 30), 0);
             close(file);
         },
         "than the largest message the spool takes (16777216 bytes)"},
        {"2.just-too-large",
         [](const fs::path& at) {
             const int file = open(at.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
             ASSERT_GE(file, 0);
             ASSERT_EQ(ftruncate(file, static_cast<off_t>(maxRecordBody) + 1), 0);
             close(file);
         },
         "than the largest message the spool takes"},
        {"3.hard-link", [&](const fs::path& at) { fs::create_hard_link(outside, at); },
         "it has 2 links (a hard link to a file outside the spool?)"},
        {"4.fifo", [](const fs::path& at) { ASSERT_EQ(mkfifo(at.c_str(), 0600), 0); }, "it is not a regular file"},
    };
    for (const char* folder : {"new", "cur"}) {
        for (const CCase& planted : cases) {
            SCOPED_TRACE(std::string(folder) + "/" + planted.name);
            const fs::path at = destination / folder / planted.name;
            planted.plant(at);
            CFileSpool spool(root, CSpoolLimits{});
            ASSERT_TRUE(spool.OpenExisting());
            const CSpoolEntry entry{destinationFolder, planted.name};
            const bool opened = OpenedDuring(at, [&] {
                try {
                    // As vxmetrics-spool show reads new/, and the relay cur/.
                    if (std::string(folder) == "new") {
                        spool.ReadWaiting(entry);
                    } else {
                        spool.ReadClaimed(entry);
                    }
                    ADD_FAILURE() << "read as a message";
                } catch (const CUndeliverableFile& refused) {
                    EXPECT_NE(std::string(refused.what()).find(planted.reason), std::string::npos)
                        << refused.what();
                }
            });
            EXPECT_FALSE(opened) << "opened before it was looked at";
            EXPECT_TRUE(fs::exists(fs::symlink_status(at))) << "moved";
            fs::remove(at);
        }
    }
    EXPECT_EQ(fs::hard_link_count(outside), 1u);

    // A message of the largest size is read whole.
    const fs::path largest = destination / "new" / "5.largest";
    std::ofstream(largest) << std::string(maxRecordBody, 'x');
    const std::optional<SentMessage> read =
        CFileSpool(root, CSpoolLimits{}).ReadWaiting(CSpoolEntry{destinationFolder, "5.largest"});
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->contents.size(), maxRecordBody);
}

} // namespace
} // namespace qel::messaging
