// The spool's record frame and checkpoint: what a reader accepts and what it
// refuses, byte by byte.
#include "messaging/spool/checkpoint.h"
#include "messaging/spool/crc32c.h"
#include "messaging/spool/recordframe.h"
#include "messaging/spool/recordid.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>

namespace qel::messaging {
namespace {

TEST(SpoolLogFormat, Crc32cMatchesTheKnownCheckValue)
{
    // The check value of CRC-32C for "123456789", and a run that spans the
    // eight-byte steps, continued in two parts.
    EXPECT_EQ(Crc32c("123456789", 9), 0xe3069283u);
    const std::string text(1000, 'x');
    // The third argument is the checksum of the bytes before, so 3 bytes and then 997 must give
    // the same as 1000 at once. Starting the second part at offset 3 also shifts it against the
    // eight-byte steps.
    EXPECT_EQ(Crc32c(text.data() + 3, 997, Crc32c(text.data(), 3)), Crc32c(text.data(), 1000));
}

TEST(SpoolLogFormat, AWholeRecordReadsBackAndAnyChangedByteIsRefused)
{
    std::string frame;
    FrameRecord("id-1", u8"reply/\u00e9", "<doc/>", frame);
    CRecordHeader header = ReadRecordHeader(frame);
    ASSERT_EQ(header.state, CRecordHeader::CState::valid);
    ASSERT_EQ(header.FrameSize(), frame.size());
    CRecordFields fields;
    // The header is read first and gives the frame's length; CheckRecord then needs that header
    // and the whole frame to fill the fields.
    ASSERT_EQ(CheckRecord(header, frame, fields), CRecordCheck::valid);
    EXPECT_EQ(fields.id, "id-1");
    EXPECT_EQ(fields.replyAddress, u8"reply/\u00e9");
    EXPECT_EQ(fields.document, "<doc/>");

    for (std::size_t at = 0; at < frame.size(); ++at) {
        std::string changed = frame;
        // The XOR flips one bit, so the byte always differs from the original, whatever its value.
        changed[at] = static_cast<char>(changed[at] ^ 0x10);
        const CRecordHeader seen = ReadRecordHeader(changed);
        if (seen.state != CRecordHeader::CState::valid || seen.FrameSize() != changed.size()) {
            continue; // the mark or the length: refused before the body is read
        }
        CRecordFields ignored;
        EXPECT_NE(CheckRecord(seen, changed, ignored), CRecordCheck::valid) << "byte " << at;
    }
    EXPECT_EQ(ReadRecordHeader(frame.substr(0, 3)).state, CRecordHeader::CState::incomplete);
    // Also three bytes, like the cut frame above, but these cannot begin a mark: they are refused
    // at once instead of being taken for a record still arriving.
    EXPECT_EQ(ReadRecordHeader("VXq").state, CRecordHeader::CState::noMark);
    std::string tooLong = frame;
    // Byte 7 belongs to the length, and this value takes it over the bound. The header alone must
    // tell, before a reader waits for or allocates such a body.
    tooLong[7] = '\x7f';
    EXPECT_EQ(ReadRecordHeader(tooLong).state, CRecordHeader::CState::tooLong);
    EXPECT_THROW(FrameRecord(std::string(maxRecordIdSize + 1, 'i'), "", "", frame), std::invalid_argument);
}

TEST(SpoolLogFormat, ACheckpointSurvivesATornUpdate)
{
    testing::CTempFolder folder;
    const int dir = open(folder.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    {
        CCheckpoint checkpoint(dir, "s.pos", true, "s.pos");
        EXPECT_EQ(checkpoint.Read().offset, 0u);
        checkpoint.Write(100, 1);
        checkpoint.Write(250, 2);
    }
    // The next update is torn: its slot holds garbage. The one before holds.
    const int file = openat(dir, "s.pos", O_RDWR | O_CLOEXEC);
    ASSERT_GE(file, 0);
    // The garbage lands at byte 44, inside the slot that does not hold the newest state, so 250
    // with 2 records must still be read.
    ASSERT_EQ(pwrite(file, "garbage!", 8, 32 + 12), 8);
    close(file);
    CCheckpoint reopened(dir, "s.pos", false, "s.pos");
    const CCheckpointState state = reopened.Read();
    EXPECT_EQ(state.offset, 250u);
    EXPECT_EQ(state.records, 2u);
    reopened.Write(400, 3);
    CCheckpoint again(dir, "s.pos", false, "s.pos");
    // A second object reads the file afresh: the update after the tear was really written and wins
    // over 250.
    EXPECT_EQ(again.Read().offset, 400u);
    EXPECT_FALSE(CCheckpoint(dir, "missing.pos", false, "missing.pos").IsOpen());
    close(dir);
}

// A forked child inherits a copy of the parent's memory, so ids built from state kept there would
// repeat unless the child starts anew.
TEST(SpoolLogFormat, MessageIdsAreUniqueAndNewInAForkChild)
{
    std::set<std::string> seen;
    for (int index = 0; index < 1000; ++index) {
        EXPECT_TRUE(seen.insert(NextMessageId()).second);
    }
    const std::string parent = NextMessageId();
    int pipes[2];
    ASSERT_EQ(pipe(pipes), 0);
    const pid_t child = fork();
    if (child == 0) {
        const std::string id = NextMessageId();
        (void)!write(pipes[1], id.data(), id.size());
        // _exit skips the exit handlers and buffered output copied from the parent, which must not
        // run twice.
        _exit(0);
    }
    // With the parent's write end closed, a child that dies without writing makes the read below
    // return 0 instead of blocking.
    close(pipes[1]);
    char buffer[128] = {};
    const ssize_t got = read(pipes[0], buffer, sizeof buffer);
    close(pipes[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_GT(got, 33);
    // Only the first 32 characters are compared, since whole ids could differ by their endings
    // alone.
    EXPECT_NE(std::string(buffer, 32), parent.substr(0, 32));
}

} // namespace
} // namespace qel::messaging
