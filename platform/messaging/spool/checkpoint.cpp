/*
 * Keeps an offset and a record count in a small file of two 32-byte slots written in turn, so that
 * a write cut short spoils just the slot it replaces and the other still holds the state before.
 * Read picks the intact slot with the higher generation and remembers it. Write goes through Read
 * first, since the last generation decides both the next one and the slot it lands in. After the
 * first read the state comes from memory, so what another process writes meanwhile goes unnoticed.
 */
#include "messaging/spool/checkpoint.h"

#include "messaging/spool/crc32c.h"
#include "messaging/spool/spoolfolders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace qel::messaging {

namespace {

constexpr char checkpointMark[4] = {'V', 'X', 'c', '1'};
constexpr std::size_t slotSize = 32;

void PutU64(unsigned char* at, std::uint64_t value)
{
    for (int byte = 0; byte < 8; ++byte) {
        at[byte] = static_cast<unsigned char>((value >> (8 * byte)) & 0xff);
    }
}

std::uint64_t GetU64(const unsigned char* at)
{
    std::uint64_t value = 0;
    for (int byte = 7; byte >= 0; --byte) {
        value = (value << 8) | at[byte];
    }
    return value;
}

// Slot layout: mark at 0, CRC at 4, generation at 8, offset at 16, records at 24. The CRC covers
// bytes 8 to 31.
bool ReadSlot(const unsigned char* slot, CCheckpointState& state)
{
    if (std::memcmp(slot, checkpointMark, 4) != 0) {
        return false;
    }
    // The eight bytes read here run into the generation; the mask keeps the four of the CRC.
    const std::uint32_t stored = static_cast<std::uint32_t>(GetU64(slot + 4) & 0xffffffffu);
    if (Crc32c(slot + 8, slotSize - 8) != stored) {
        return false;
    }
    state.generation = GetU64(slot + 8);
    state.offset = GetU64(slot + 16);
    state.records = GetU64(slot + 24);
    // Write numbers from 1 up, so generation 0 counts as no state.
    return state.generation != 0;
}

} // namespace

CCheckpoint::CCheckpoint(int folder, const std::string& name, bool create, std::string shownPath)
    : shown(std::move(shownPath))
{
    const int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (create ? O_CREAT : 0);
    file = openat(folder, name.c_str(), flags, 0600);
    if (file < 0) {
        // Without `create` a missing file is no error: `file` stays -1, Read returns the initial
        // state and Write throws.
        if (errno == ENOENT && !create) {
            return;
        }
        throw std::runtime_error("cannot open " + SystemError(shown, errno));
    }
    struct stat info {};
    // Checked on the open descriptor, so the answer holds for this very file even if the name is
    // replaced meanwhile.
    if (fstat(file, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid() || info.st_nlink != 1 ||
        (info.st_mode & 0077) != 0) {
        // Closed by hand, as the destructor does not run when a constructor throws.
        close(file);
        file = -1;
        throw std::runtime_error(shown + " is not a private regular file of this user");
    }
}

CCheckpoint::~CCheckpoint()
{
    if (file >= 0) {
        close(file);
    }
}

CCheckpoint::CCheckpoint(CCheckpoint&& other) noexcept
    : file(other.file), shown(std::move(other.shown)), last(other.last), read(other.read)
{
    other.file = -1;
}

CCheckpoint& CCheckpoint::operator=(CCheckpoint&& other) noexcept
{
    if (this != &other) {
        if (file >= 0) {
            close(file);
        }
        file = other.file;
        shown = std::move(other.shown);
        last = other.last;
        read = other.read;
        other.file = -1;
    }
    return *this;
}

CCheckpointState CCheckpoint::Read()
{
    if (read || file < 0) {
        return last;
    }
    unsigned char slots[2 * slotSize] = {};
    ssize_t got = 0;
    do {
        got = pread(file, slots, sizeof slots, 0);
    } while (got < 0 && errno == EINTR);
    CCheckpointState best;
    for (std::size_t index = 0; got > 0 && index < 2; ++index) {
        // A file too short for a whole slot ends the search.
        if (static_cast<std::size_t>(got) < (index + 1) * slotSize) {
            break;
        }
        CCheckpointState state;
        if (ReadSlot(slots + index * slotSize, state) && state.generation > best.generation) {
            best = state;
        }
    }
    last = best;
    read = true;
    return last;
}

void CCheckpoint::Write(std::uint64_t offset, std::uint64_t records)
{
    if (file < 0) {
        throw std::runtime_error("cannot write " + shown + ": it is not open");
    }
    Read();
    CCheckpointState next{last.generation + 1, offset, records};
    unsigned char slot[slotSize] = {};
    std::memcpy(slot, checkpointMark, 4);
    PutU64(slot + 8, next.generation);
    PutU64(slot + 16, next.offset);
    PutU64(slot + 24, next.records);
    const std::uint32_t crc = Crc32c(slot + 8, slotSize - 8);
    for (int byte = 0; byte < 4; ++byte) {
        slot[4 + byte] = static_cast<unsigned char>((crc >> (8 * byte)) & 0xff);
    }
    // Generation 5 goes to byte 32 and leaves 4 intact at byte 0; 6 then replaces 4.
    const off_t at = static_cast<off_t>((next.generation % 2) * slotSize);
    ssize_t written = 0;
    do {
        written = pwrite(file, slot, sizeof slot, at);
    } while (written < 0 && errno == EINTR);
    // A short write sets no errno, so it is reported as a full disk. `last` stays as it was, so a
    // retry aims at the same slot again.
    if (written != static_cast<ssize_t>(sizeof slot)) {
        throw std::runtime_error("cannot write " + SystemError(shown, written < 0 ? errno : ENOSPC));
    }
    last = next;
}

} // namespace qel::messaging
