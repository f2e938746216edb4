// The segment reader against real files: whole records in order, damage set
// apart with its reason and the records after it still read, a live tail
// waited for, and files that are not segments refused before they are opened.
#include "messaging/spool/recordframe.h"
#include "messaging/spool/segmentfiles.h"
#include "messaging/spool/segmentreader.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace qel::messaging {
namespace {

using CKind = CSegmentItem::CKind;

// A segment in a temporary folder, appended to as a writer does.
class CTestSegment {
public:
    CTestSegment()
    {
        dir = open(folder.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        writer = openat(dir, "s.seg", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    }
    ~CTestSegment()
    {
        if (writer >= 0) {
            close(writer);
        }
        close(dir);
    }
    // The frame of record `index`, as Append writes it.
    static std::string Frame(int index, std::size_t documentSize = 100)
    {
        std::string frame;
        FrameRecord("id-" + std::to_string(index), "reply", Document(index, documentSize), frame);
        return frame;
    }
    static std::string Document(int index, std::size_t size)
    {
        std::string document = "<m n=\"" + std::to_string(index) + "\"/>";
        document.resize(std::max(size, document.size()), 'x');
        return document;
    }
    void Append(const std::string& bytes)
    {
        ASSERT_EQ(write(writer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    void HoldWriterLock() { ASSERT_TRUE(LockAsWriter(writer)); }
    void CloseWriter()
    {
        close(writer);
        writer = -1;
    }
    int OpenForReading()
    {
        const CSegmentOpening opening = OpenSegment(dir, "s.seg", true, "s.seg");
        EXPECT_EQ(opening.state, CSegmentOpening::CState::opened) << opening.reason;
        return opening.file;
    }

    testing::CTempFolder folder;
    int dir = -1;
    int writer = -1;
};

// Every item until the reader waits or ends (the last item returned).
std::vector<CSegmentItem> ReadAll(CSegmentReader& reader)
{
    std::vector<CSegmentItem> items;
    while (true) {
        items.push_back(reader.Next());
        if (items.back().kind == CKind::wait || items.back().kind == CKind::end) {
            return items;
        }
    }
}

TEST(SpoolSegmentReader, ReadsEveryRecordInOrderAcrossManyBuffersFromAnyOffset)
{
    CTestSegment segment;
    std::vector<std::uint64_t> offsets;
    std::uint64_t size = 0;
    for (int index = 0; index < 3000; ++index) {
        // Mostly small records, one larger than the read buffer.
        const std::string frame = CTestSegment::Frame(index, index == 1500 ? (std::size_t{3} << 20) : 1000);
        offsets.push_back(size);
        size += frame.size();
        segment.Append(frame);
    }
    segment.CloseWriter();
    const int file = segment.OpenForReading();
    for (const int first : {0, 1499, 1501}) {
        CSegmentReader reader(file, offsets[static_cast<std::size_t>(first)], "s.seg");
        const std::vector<CSegmentItem> items = ReadAll(reader);
        ASSERT_EQ(items.size(), 3000u - static_cast<std::size_t>(first) + 1) << first;
        for (std::size_t at = 0; at + 1 < items.size(); ++at) {
            const int index = first + static_cast<int>(at);
            ASSERT_EQ(items[at].kind, CKind::record);
            EXPECT_EQ(items[at].offset, offsets[static_cast<std::size_t>(index)]);
            EXPECT_EQ(items[at].fields.id, "id-" + std::to_string(index));
            EXPECT_EQ(items[at].fields.replyAddress, "reply");
            ASSERT_EQ(items[at].fields.document, CTestSegment::Document(index, index == 1500 ? (3u << 20) : 1000));
        }
        EXPECT_EQ(items.back().kind, CKind::end);
        EXPECT_EQ(reader.Offset(), size);
    }
    close(file);
}

TEST(SpoolSegmentReader, ALiveTailIsWaitedForAndReadOnceWhole)
{
    CTestSegment segment;
    segment.HoldWriterLock();
    const int file = segment.OpenForReading();
    CSegmentReader reader(file, 0, "s.seg");
    EXPECT_EQ(reader.Next().kind, CKind::wait); // empty, the writer runs

    const std::string first = CTestSegment::Frame(1);
    const std::string second = CTestSegment::Frame(2);
    segment.Append(first);
    segment.Append(second.substr(0, 5)); // half a header
    CSegmentItem item = reader.Next();
    ASSERT_EQ(item.kind, CKind::record);
    EXPECT_EQ(item.fields.id, "id-1");
    EXPECT_EQ(reader.Next().kind, CKind::wait);
    segment.Append(second.substr(5, 20)); // a header, half a body
    EXPECT_EQ(reader.Next().kind, CKind::wait);
    segment.Append(second.substr(25));
    item = reader.Next();
    ASSERT_EQ(item.kind, CKind::record);
    EXPECT_EQ(item.fields.id, "id-2");
    EXPECT_EQ(item.offset, first.size());
    EXPECT_EQ(reader.Next().kind, CKind::wait);
    EXPECT_FALSE(reader.WriterGone());

    // What the writer appends just before it goes is still read, then the end.
    segment.Append(CTestSegment::Frame(3));
    segment.CloseWriter();
    item = reader.Next();
    ASSERT_EQ(item.kind, CKind::record);
    EXPECT_EQ(item.fields.id, "id-3");
    EXPECT_EQ(reader.Next().kind, CKind::end);
    close(file);
}

struct CDamageCase {
    const char* name;
    // Changes the segment's bytes, made of records 0 to 4; the damaged
    // stretch it makes, from `damagedFrom` for `damagedSize` bytes, and the
    // records read whole.
    void (*damage)(std::string& bytes, const std::vector<std::size_t>& offsets);
    CSegmentDamage reason;
    std::vector<int> delivered;
    std::size_t damagedRecord; // the first record of the stretch
    std::size_t damagedRecords; // how many records' bytes it takes
    bool writerLives = false;
};

TEST(SpoolSegmentReader, DamageIsSetApartWithItsReasonAndTheRestIsRead)
{
    const std::vector<CDamageCase> cases = {
        {"a flipped byte in a body",
         [](std::string& bytes, const std::vector<std::size_t>& offsets) { bytes[offsets[2] + 40] ^= 0x01; },
         CSegmentDamage::badChecksum, {0, 1, 3, 4}, 2, 1},
        {"a flipped byte in a mark",
         [](std::string& bytes, const std::vector<std::size_t>& offsets) { bytes[offsets[1]] = 'W'; },
         CSegmentDamage::noMark, {0, 2, 3, 4}, 1, 1},
        {"a length above the largest",
         [](std::string& bytes, const std::vector<std::size_t>& offsets) { bytes[offsets[3] + 7] = '\x7f'; },
         CSegmentDamage::tooLong, {0, 1, 2, 4}, 3, 1},
        {"a length that runs past the next record",
         [](std::string& bytes, const std::vector<std::size_t>& offsets) { bytes[offsets[1] + 6] = '\x01'; },
         CSegmentDamage::cutShort, {0, 2, 3, 4}, 1, 1},
        {"two records spoiled in a row",
         [](std::string& bytes, const std::vector<std::size_t>& offsets) {
             bytes[offsets[1] + 30] ^= 0x01;
             bytes[offsets[2] + 30] ^= 0x01;
         },
         CSegmentDamage::badChecksum, {0, 3, 4}, 1, 2},
        {"a torn tail of a final segment",
         [](std::string& bytes, const std::vector<std::size_t>& offsets) { bytes.resize(offsets[4] + 50); },
         CSegmentDamage::tornTail, {0, 1, 2, 3}, 4, 1},
        {"garbage before the first record",
         [](std::string& bytes, const std::vector<std::size_t>&) { bytes.insert(0, "garbage VX garbage"); },
         CSegmentDamage::noMark, {0, 1, 2, 3, 4}, 0, 0},
        {"a flipped byte in the last record of a live segment, once more follows",
         [](std::string& bytes, const std::vector<std::size_t>& offsets) { bytes[offsets[4] + 40] ^= 0x01; },
         CSegmentDamage::badChecksum, {0, 1, 2, 3}, 4, 1, true},
    };
    for (const CDamageCase& damageCase : cases) {
        SCOPED_TRACE(damageCase.name);
        std::string bytes;
        std::vector<std::size_t> offsets;
        for (int index = 0; index < 5; ++index) {
            offsets.push_back(bytes.size());
            bytes += CTestSegment::Frame(index);
        }
        offsets.push_back(bytes.size());
        const std::string original = bytes;
        damageCase.damage(bytes, offsets);
        // Where the stretch starts and ends in the changed bytes.
        const std::size_t shift = bytes.size() > original.size() ? bytes.size() - original.size() : 0;
        const std::size_t from = damageCase.damagedRecords == 0 ? 0 : offsets[damageCase.damagedRecord] + shift;
        const std::size_t to = damageCase.damagedRecords == 0
                                   ? shift
                                   : std::min(bytes.size(), offsets[damageCase.damagedRecord + damageCase.damagedRecords] + shift);

        CTestSegment segment;
        if (damageCase.writerLives) {
            segment.HoldWriterLock();
        }
        segment.Append(bytes);
        if (!damageCase.writerLives) {
            segment.CloseWriter();
        }
        const int file = segment.OpenForReading();
        CSegmentReader reader(file, 0, "s.seg");
        std::vector<CSegmentItem> items = ReadAll(reader);
        if (damageCase.writerLives) {
            // At the tail it may still be in the writing: waited for, until
            // another record follows it.
            EXPECT_EQ(items.back().kind, CKind::wait);
            segment.Append(CTestSegment::Frame(5));
            items.pop_back();
            for (const CSegmentItem& item : ReadAll(reader)) {
                items.push_back(item);
            }
            EXPECT_EQ(items.back().kind, CKind::wait);
            ASSERT_GE(items.size(), 2u);
            EXPECT_EQ(items[items.size() - 2].fields.id, "id-5");
            items.erase(items.end() - 2);
        } else {
            EXPECT_EQ(items.back().kind, CKind::end);
        }
        items.pop_back();
        std::vector<int> delivered;
        int damaged = 0;
        for (const CSegmentItem& item : items) {
            if (item.kind == CKind::record) {
                delivered.push_back(std::stoi(item.fields.id.substr(3)));
                EXPECT_EQ(item.offset, offsets[static_cast<std::size_t>(delivered.back())] + shift);
            } else {
                ASSERT_EQ(item.kind, CKind::damage);
                ++damaged;
                EXPECT_EQ(item.damage, damageCase.reason) << SegmentDamageText(item.damage);
                EXPECT_EQ(item.offset, from);
                EXPECT_EQ(item.size, to - from);
            }
        }
        EXPECT_EQ(delivered, damageCase.delivered);
        EXPECT_EQ(damaged, 1);
        close(file);
    }
}

TEST(SpoolSegmentReader, ATornTailIsWaitedForWhileItsWriterRunsAndSetApartOnceItIsGone)
{
    CTestSegment segment;
    segment.HoldWriterLock();
    const std::string whole = CTestSegment::Frame(0);
    segment.Append(whole);
    segment.Append(CTestSegment::Frame(1).substr(0, 30));
    const int file = segment.OpenForReading();
    CSegmentReader reader(file, 0, "s.seg");
    EXPECT_EQ(reader.Next().kind, CKind::record);
    EXPECT_EQ(reader.Next().kind, CKind::wait);
    EXPECT_EQ(reader.Next().kind, CKind::wait);
    segment.CloseWriter(); // killed halfway through its write
    const CSegmentItem torn = reader.Next();
    ASSERT_EQ(torn.kind, CKind::damage);
    EXPECT_EQ(torn.damage, CSegmentDamage::tornTail);
    EXPECT_EQ(torn.offset, whole.size());
    EXPECT_EQ(torn.size, 30u);
    EXPECT_EQ(reader.Next().kind, CKind::end);
    close(file);
}

TEST(SpoolSegmentReader, FilesThatAreNotSegmentsAreRefusedBeforeTheyAreOpened)
{
    testing::CTempFolder folder;
    const int dir = open(folder.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    const std::string outside = folder.path + "/outside";
    close(open(outside.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_EQ(symlink(outside.c_str(), (folder.path + "/link.seg").c_str()), 0);
    ASSERT_EQ(link(outside.c_str(), (folder.path + "/hard.seg").c_str()), 0);
    ASSERT_EQ(mkfifo((folder.path + "/fifo.seg").c_str(), 0600), 0);
    ASSERT_EQ(mkdir((folder.path + "/folder.seg").c_str(), 0700), 0);
    for (const char* name : {"link.seg", "hard.seg", "fifo.seg", "folder.seg"}) {
        const CSegmentOpening opening = OpenSegment(dir, name, false, name);
        EXPECT_EQ(opening.state, CSegmentOpening::CState::refused) << name;
        EXPECT_FALSE(opening.reason.empty());
        EXPECT_EQ(opening.file, -1);
    }
    EXPECT_EQ(OpenSegment(dir, "missing.seg", false, "missing.seg").state, CSegmentOpening::CState::gone);
    close(dir);
}

TEST(SpoolSegmentReader, MeasuringHopsFromHeaderToHeader)
{
    CTestSegment segment;
    std::string bytes;
    for (int index = 0; index < 2000; ++index) {
        bytes += CTestSegment::Frame(index, index % 7 == 0 ? 100000 : 300);
    }
    const std::size_t second = CTestSegment::Frame(0, 100000).size();
    segment.Append(bytes);
    segment.Append("torn");
    const int file = segment.OpenForReading();
    const std::uint64_t size = bytes.size() + 4;
    CSegmentMeasure measure = MeasureSegment(file, 0, size);
    EXPECT_EQ(measure.records, 2001u);
    EXPECT_EQ(measure.bytes, size);
    measure = MeasureSegment(file, second, size);
    EXPECT_EQ(measure.records, 2000u);
    EXPECT_EQ(measure.bytes, size - second);
    EXPECT_EQ(MeasureSegment(file, size, size).records, 0u);
    close(file);
}

} // namespace
} // namespace qel::messaging
