// What the file spool holds, counted: the shared count it keeps, the walks
// that measure and count it, and the counts of several destinations together.
#include "messaging/spool/filespool.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace qel::messaging {

namespace {

// Works out how many messages and bytes the spool holds, in two ways. Measure walks the folders
// and returns one pair of figures, from which ReadyCount and Recount make or refresh the shared
// count in `count`; CountForMoves hands that count to the operations that move or remove messages.
// CountByDestination walks too, but sorts what it finds into waiting, claimed, held and set aside
// for each destination, and Count adds those up without consulting the shared count. Both walks
// leave log segments to MeasureLog.
bool IsNote(const std::string& name)
{
    return name.size() > noteSuffix.size() &&
           name.compare(name.size() - noteSuffix.size(), noteSuffix.size(), noteSuffix) == 0;
}

} // namespace

// Needs an open root. The result refers to the member itself, so a caller that must keep the count
// copies the pointer, as CountForMoves does. If Open throws, `count` stays empty and the next call
// tries again.
const std::shared_ptr<CSpoolCount>& CFileSpool::ReadyCount(bool keepProblems)
{
    if (!count) {
        count = CSpoolCount::Open(root.Get(), folder, [&] {
            const auto figures = Measure();
            if (!keepProblems) {
                problems.clear(); // what the walk found: a store has no one to tell, and a relay finds it again
            }
            return figures;
        });
        // Just opened: the next check that it is still the spool's is due later.
        storeLock.nextCountCheck.store(steadyClock() + Nanoseconds(countCheckInterval), std::memory_order_relaxed);
    }
    return count;
}

void CFileSpool::Recount(std::chrono::seconds interval)
{
    // Taken before the walk but stored only after it succeeds, so a failure leaves the next call
    // free to try at once. With an interval of 60 seconds, a call 59 seconds after the last
    // recount returns early and one after 60 goes on.
    const std::int64_t now = steadyClock();
    if (lastRecount && now - *lastRecount < Nanoseconds(interval)) {
        return;
    }
    if (!root.IsOpen() && !OpenExisting()) {
        return; // nothing stored yet
    }
    bool walked = false;
    if (!count) {
        count = CSpoolCount::Open(root.Get(), folder, [&] {
            walked = true; // made afresh from this walk
            return Measure();
        });
    }
    // When Open did not call the walk, the count rests on earlier figures and is measured now;
    // otherwise a second walk would only repeat the first.
    if (!walked) {
        count->Recount([&] { return Measure(); });
    }
    lastRecount = now;
}

// A missing file, a link or a folder gives 0, the same as an empty file. `folder` is an open
// descriptor here and hides the member holding the spool's path.
std::uint64_t CFileSpool::SizeOf(int folder, const std::string& name)
{
    struct stat info {};
    return fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode)
               ? static_cast<std::uint64_t>(info.st_size)
               : 0;
}

// Null means that the caller goes ahead without counting: a count that cannot be opened is noted
// in `problems` and does not stop the move.
std::shared_ptr<CSpoolCount> CFileSpool::CountForMoves()
{
    if (!root.IsOpen()) {
        return nullptr;
    }
    try {
        return ReadyCount(true);
    } catch (const std::runtime_error& problem) {
        problems.push_back(problem.what());
        return nullptr;
    }
}

std::map<std::string, CSpoolCounts> CFileSpool::CountByDestination()
{
    std::map<std::string, CSpoolCounts> byDestination;
    Walk([&](const std::string& destination, CMessageFolder kind, int held, const std::vector<CFolderEntry>& found) {
        // Creates the destination's entry at its first reported folder, so one with nothing but
        // tmp/ files still appears, with nothing counted.
        CSpoolCounts& counts = byDestination[destination];
        if (kind == CMessageFolder::log) {
            // Records after each segment's checkpoint wait, sent or not.
            MeasureLog(held, found, &counts);
            return;
        }
        CountMessageFiles(held, kind, found, counts);
    });
    return byDestination;
}

CSpoolCounts CFileSpool::Count() { return TotalOf(CountByDestination()); }

void CountMessageFiles(int folder, CMessageFolder kind, const std::vector<CFolderEntry>& entries, CSpoolCounts& counts)
{
    for (const CFolderEntry& entry : entries) {
        // A set-aside message and its note count as one. A name that is nothing but the suffix has
        // no message in front of it and is not taken for a note.
        if (kind == CMessageFolder::setAside && !IsNote(entry.name)) {
            ++counts.setAside;
        }
        if (kind != CMessageFolder::fresh && kind != CMessageFolder::claimed) {
            continue;
        }
        struct stat info {};
        // A file that vanished since the listing, or is not a regular one, still counts as a
        // message, but with 0 bytes and no age.
        const bool regular =
            fstatat(folder, entry.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode);
        const std::uint64_t size = regular ? static_cast<std::uint64_t>(info.st_size) : 0;
        if (kind == CMessageFolder::fresh) {
            ++counts.waiting;
            counts.waitingBytes += size;
            if (regular && (!counts.oldestWaiting || info.st_mtime < *counts.oldestWaiting)) {
                counts.oldestWaiting = info.st_mtime;
            }
        } else {
            ++counts.claimed;
            counts.claimedBytes += size;
        }
    }
}

void AddCounts(CSpoolCounts& total, const CSpoolCounts& counts)
{
    total.waiting += counts.waiting;
    total.waitingBytes += counts.waitingBytes;
    // An absent time must not win as the smallest: no time, then 500, then 300 gives 300, and a
    // further destination without one leaves it at 300.
    if (counts.oldestWaiting && (!total.oldestWaiting || *counts.oldestWaiting < *total.oldestWaiting)) {
        total.oldestWaiting = counts.oldestWaiting;
    }
    total.claimed += counts.claimed;
    total.claimedBytes += counts.claimedBytes;
    total.held += counts.held;
    total.heldBytes += counts.heldBytes;
    if (counts.oldestHeld && (!total.oldestHeld || *counts.oldestHeld < *total.oldestHeld)) {
        total.oldestHeld = counts.oldestHeld;
    }
    total.setAside += counts.setAside;
}

CSpoolCounts TotalOf(const std::map<std::string, CSpoolCounts>& byDestination)
{
    CSpoolCounts total;
    for (const auto& [destination, counts] : byDestination) {
        AddCounts(total, counts);
    }
    return total;
}

// The first figure is messages, the second bytes. Files in tmp/ count here, unlike in
// CountMessageFiles: files of 100 and 50 bytes in new/ and one of 30 in tmp/ give 3 and 180.
std::pair<std::uint64_t, std::uint64_t> CFileSpool::Measure()
{
    std::pair<std::uint64_t, std::uint64_t> figures{0, 0};
    Walk([&](const std::string&, CMessageFolder kind, int held, const std::vector<CFolderEntry>& found) {
        if (kind == CMessageFolder::setAside) {
            return;
        }
        if (kind == CMessageFolder::log) {
            const auto segments = MeasureLog(held, found, nullptr);
            figures.first += segments.first;
            figures.second += segments.second;
            return;
        }
        for (const CFolderEntry& entry : found) {
            ++figures.first;
            figures.second += SizeOf(held, entry.name);
        }
    });
    return figures;
}

} // namespace qel::messaging
