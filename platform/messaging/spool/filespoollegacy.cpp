// The file spool's messages of the layout before the log, one file each in
// tmp/, new/ and cur/: listing, claiming, reading, giving back, removing and
// setting them aside, and the housekeeping of stale claims and leftovers.
#include "messaging/spool/filespool.h"

#include "messaging/spool/legacyfile.h"
#include "messaging/spool/spoolnames.h"
#include "textconversion.h"

#include <fcntl.h>
#include <time.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace qel::messaging {

namespace {

// Carries a message file from new/ to cur/ and out of the spool. ListWaiting names the candidates,
// Claim takes one by renaming it, ReadClaimed loads it, and RemoveClaimed, Unclaim or SetAside
// ends the claim. These share the open folders cached in `destinations`, and the three that end a
// claim hold the shared count's move lock, when there is a count, while the file changes place.
// ReadWaiting looks at a message without claiming it, through a separate cache of new/ folders.
// ReclaimStale and RemoveStaleTemporary clean up after processes that stopped midway and collect
// failures in `problems` instead of giving up at the first.
[[noreturn]] void FailCall(const std::string& what, const std::string& path, int error)
{
    throw std::runtime_error("cannot " + what + " " + SystemError(path, error));
}

// The message `entry` names, without its contents. Throws CUndeliverableFile
// when its folder cannot name a destination (so nothing is opened through a
// name such as "..") or its name has no readable reply address.
SentMessage AddressedMessage(const CSpoolEntry& entry)
{
    SentMessage message;
    if (!platform::Utf8ToUtf16(entry.destinationFolder, message.destination)) {
        throw CUndeliverableFile("the name of its destination's folder is not valid UTF-8");
    }
    // Called just for its check, the result being dropped. The refusal becomes a
    // CUndeliverableFile, so a bad folder name reaches the caller as the same kind of failure as a
    // bad file name.
    try {
        DestinationPath(message.destination);
    } catch (const std::invalid_argument& refused) {
        throw CUndeliverableFile(refused.what());
    }
    const std::optional<std::u16string> reply = ReplyAddressOf(entry.name);
    if (!reply) {
        throw CUndeliverableFile("the reply address in its name is not percent-encoded UTF-8");
    }
    message.replyAddress = *reply;
    return message;
}

// `message` with the contents of the file `name` in `folder`; nothing when
// there is no such file.
std::optional<SentMessage> WithContents(SentMessage message, int folder, const std::string& name)
{
    const std::optional<std::string> data = ReadLegacyFile(folder, name);
    if (!data) {
        return std::nullopt;
    }
    if (!platform::Utf8ToUtf16(*data, message.contents)) {
        throw CUndeliverableFile("it is not valid UTF-8");
    }
    return message;
}

// The current time in whole seconds, from the clock file times are taken
// from. (std::time may read a coarser clock that lags a file's change time
// by up to a tick, so a file made just now would seem to be from the future.)
std::time_t RealTimeSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec;
}

} // namespace

// A null result is not cached, so a destination that appears later is found by the next call. A
// cached one is returned without a look at whether its folders still exist; Claim makes that check
// when a rename finds nothing.
std::shared_ptr<CFileSpool::CDestination> CFileSpool::Destination(const std::string& relative, bool create)
{
    const auto found = destinations.find(relative);
    if (found != destinations.end()) {
        return found->second;
    }
    auto destination = std::make_shared<CDestination>();
    CFolder current = DestinationFolder(relative, create, destination->shown);
    if (!current.IsOpen()) {
        return nullptr;
    }
    destination->tmp = OpenTrustedFolder(current.Get(), "tmp", true, destination->shown + "/tmp");
    destination->fresh = OpenTrustedFolder(current.Get(), "new", true, destination->shown + "/new");
    destination->claimed = OpenTrustedFolder(current.Get(), "cur", true, destination->shown + "/cur");
    destination->self = std::move(current);
    // Entered only once its folders are opened: had one of them thrown, no half-filled entry would
    // be left for later calls. `self` is kept so that SetAside can open bad/ from it when first
    // needed.
    destinations.emplace(relative, destination);
    return destination;
}

std::vector<CSpoolEntry> CFileSpool::ListWaiting()
{
    std::vector<CSpoolEntry> entries;
    Walk([&](const std::string& destination, CMessageFolder kind, int, const std::vector<CFolderEntry>& found) {
        if (kind == CMessageFolder::fresh) {
            for (const CFolderEntry& entry : found) {
                entries.push_back(CSpoolEntry{destination, entry.name});
            }
        }
    });
    // Sorting by name first mixes the destinations: file 1 of destination b comes before file 2 of
    // destination a. The folder name decides only between equal names, which keeps the order the
    // same from one listing to the next.
    std::sort(entries.begin(), entries.end(), [](const CSpoolEntry& a, const CSpoolEntry& b) {
        return a.name != b.name ? a.name < b.name : a.destinationFolder < b.destinationFolder;
    });
    return entries;
}

// The rename is the claim. When several processes try for one file, a single rename finds it in
// new/ and the others get ENOENT, which is reported as false and not as an error.
bool CFileSpool::Claim(const CSpoolEntry& entry)
{
    for (int attempt = 0;; ++attempt) {
        const std::shared_ptr<CDestination> destination = Destination(entry.destinationFolder, false);
        if (destination == nullptr) {
            return false;
        }
        if (renameat(destination->fresh.Get(), entry.name.c_str(), destination->claimed.Get(), entry.name.c_str()) ==
            0) {
            return true;
        }
        // Saved at once, since the IsRemoved checks below may make calls that change errno.
        const int error = errno;
        // ENOENT can also mean that the cached descriptors point to folders deleted since. They
        // are then dropped and opened anew, once; a second ENOENT is taken as the message being
        // gone, so the loop ends.
        if (error == ENOENT && attempt == 0 && (destination->fresh.IsRemoved() || destination->claimed.IsRemoved())) {
            destinations.erase(entry.destinationFolder); // its folders were made again since
            continue;
        }
        if (error == ENOENT) {
            return false;
        }
        FailCall("claim", destination->shown + "/new/" + entry.name, error);
    }
}

SentMessage CFileSpool::ReadClaimed(const CSpoolEntry& entry)
{
    const std::shared_ptr<CDestination> destination = Destination(entry.destinationFolder, false);
    // Built from the entry and not from the destination, because it is also needed when there is
    // no destination.
    const std::string shown = folder + "/" + entry.destinationFolder + "/cur/" + entry.name;
    if (destination == nullptr) {
        throw std::runtime_error(shown + " is gone");
    }
    // AddressedMessage is an argument here and so finishes before WithContents opens the file: a
    // name it refuses costs no read. A claimed file that is missing is an error, whereas
    // ReadWaiting returns nothing for a missing one.
    std::optional<SentMessage> message = WithContents(AddressedMessage(entry), destination->claimed.Get(), entry.name);
    if (!message) {
        throw CUndeliverableFile("it cannot be read: " + std::generic_category().message(ENOENT));
    }
    return std::move(*message);
}

const CFolder& CFileSpool::WaitingFolder(const std::string& relative)
{
    const auto found = waitingFolders.find(relative);
    if (found != waitingFolders.end()) {
        return found->second;
    }
    std::string shown;
    const CFolder current = DestinationFolder(relative, false, shown);
    // A new/ that is not there is cached as a closed folder, so that it is not looked up again for
    // each message. Callers must test IsOpen before they use the result.
    CFolder fresh = current.IsOpen() ? OpenTrustedFolder(current.Get(), "new", false, shown + "/new") : CFolder();
    return waitingFolders.emplace(relative, std::move(fresh)).first->second;
}

// An empty result is ordinary: another process may have claimed the message between the listing
// and this call. A name that cannot be addressed throws before the spool is touched.
std::optional<SentMessage> CFileSpool::ReadWaiting(const CSpoolEntry& entry)
{
    SentMessage message = AddressedMessage(entry);
    if (!root.IsOpen() && !OpenExisting()) {
        return std::nullopt;
    }
    const CFolder& fresh = WaitingFolder(entry.destinationFolder);
    if (!fresh.IsOpen()) {
        return std::nullopt;
    }
    return WithContents(std::move(message), fresh.Get(), entry.name);
}

void CFileSpool::RemoveClaimed(const CSpoolEntry& entry)
{
    const std::shared_ptr<CDestination> destination = Destination(entry.destinationFolder, false);
    const std::shared_ptr<CSpoolCount> counted = CountForMoves();
    std::optional<CSpoolCount::CMoveLock> moving;
    if (counted) {
        // Held until the method returns, so that a recount cannot fall between the removal and the
        // release. It would then leave the file out already, and the release would subtract it a
        // second time.
        moving.emplace(*counted);
    }
    // The size has to be read while the file still has its name; after the unlink it would come
    // out as 0 and the bytes would stay counted.
    const std::uint64_t size = destination == nullptr ? 0 : SizeOf(destination->claimed.Get(), entry.name);
    if (destination == nullptr || unlinkat(destination->claimed.Get(), entry.name.c_str(), 0) != 0) {
        FailCall("remove the delivered", folder + "/" + entry.destinationFolder + "/cur/" + entry.name,
                 destination == nullptr ? ENOENT : errno);
    }
    if (counted) {
        // With 3 messages and 180 bytes counted, removing one of 30 bytes leaves 2 and 150.
        counted->Release(1, size);
    }
}

// The message stays in the spool, so nothing is released. The lock is needed all the same: a
// recount that listed new/ before the rename and cur/ after it would find the message in neither.
void CFileSpool::Unclaim(const CSpoolEntry& entry)
{
    const std::shared_ptr<CDestination> destination = Destination(entry.destinationFolder, false);
    const std::shared_ptr<CSpoolCount> counted = CountForMoves();
    std::optional<CSpoolCount::CMoveLock> moving;
    if (counted) {
        moving.emplace(*counted); // back against the walks' order
    }
    if (destination == nullptr || renameat(destination->claimed.Get(), entry.name.c_str(), destination->fresh.Get(),
                                           entry.name.c_str()) != 0) {
        FailCall("give back", folder + "/" + entry.destinationFolder + "/cur/" + entry.name,
                 destination == nullptr ? ENOENT : errno);
    }
}

void CFileSpool::SetAside(const CSpoolEntry& entry, const std::string& reason)
{
    const std::string shown = folder + "/" + entry.destinationFolder + "/cur/" + entry.name;
    const std::shared_ptr<CDestination> destination = Destination(entry.destinationFolder, false);
    if (destination == nullptr) {
        FailCall("set aside", shown, ENOENT);
    }
    if (!destination->setAside.IsOpen()) {
        destination->setAside = OpenTrustedFolder(destination->self.Get(), "bad", true, destination->shown + "/bad");
    }
    const int bad = destination->setAside.Get();
    const std::shared_ptr<CSpoolCount> counted = CountForMoves();
    std::optional<CSpoolCount::CMoveLock> moving;
    if (counted) {
        moving.emplace(*counted);
    }
    // Read before the rename, while the file can still be found in cur/.
    const std::uint64_t size = SizeOf(destination->claimed.Get(), entry.name);
    if (renameat(destination->claimed.Get(), entry.name.c_str(), bad, entry.name.c_str()) != 0) {
        FailCall("set aside", shown, errno);
    }
    if (counted) {
        counted->Release(1, size); // bad/ does not count against the bounds
    }
    // The note is not counted, so others need not wait for it to be written. From here on the
    // message is already in bad/ and released; a failure below concerns the note alone.
    moving.reset();
    const std::string note = entry.name + noteSuffix;
    const std::string text = reason + "\n";
    // O_TRUNC replaces an earlier note of the same name, and O_NOFOLLOW refuses to write through a
    // link placed there.
    const int file = openat(bad, note.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    const bool written = file >= 0 && write(file, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // Kept because close may change errno before the failure is reported.
    const int error = errno;
    if (file >= 0) {
        close(file);
    }
    if (!written) {
        FailCall("write the note", destination->shown + "/bad/" + note, error);
    }
}

std::size_t CFileSpool::ReclaimStale(std::chrono::seconds age)
{
    // A claim is a rename, which sets the file's change time: that is when it
    // was claimed.
    const std::time_t cutoff = RealTimeSeconds() - static_cast<std::time_t>(age.count());
    // Collected first and given back after the walk, so that the renames do not alter folders that
    // are still being read, and so that Unclaim, which may start a walk to open the count, does
    // not do so inside this one.
    std::vector<CSpoolEntry> stale;
    Walk([&](const std::string& destination, CMessageFolder kind, int claimed, const std::vector<CFolderEntry>& found) {
        if (kind != CMessageFolder::claimed) {
            return;
        }
        for (const CFolderEntry& entry : found) {
            struct stat info {};
            // The bound is inclusive: with an age of 3600 at time 10000 the cutoff is 6400, so a
            // claim made at 6400 is stale and one made at 6401 is not.
            if (fstatat(claimed, entry.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && info.st_ctime <= cutoff) {
                stale.push_back(CSpoolEntry{destination, entry.name});
            }
        }
    });
    std::size_t reclaimed = 0;
    for (const CSpoolEntry& entry : stale) {
        // A file may have been removed or given back since the walk. Its failure is noted and the
        // remaining ones are still tried.
        try {
            Unclaim(entry);
            ++reclaimed;
        } catch (const std::runtime_error& failure) {
            problems.push_back(failure.what());
        }
    }
    return reclaimed;
}

std::size_t CFileSpool::RemoveStaleTemporary(std::chrono::seconds age)
{
    const std::time_t cutoff = RealTimeSeconds() - static_cast<std::time_t>(age.count());
    std::size_t removed = 0;
    Walk([&](const std::string& destination, CMessageFolder kind, int tmp, const std::vector<CFolderEntry>& found) {
        if (kind != CMessageFolder::tmp) {
            return;
        }
        for (const CFolderEntry& entry : found) {
            struct stat info {};
            // A writer that died wrote nothing since: its file's last change.
            if (fstatat(tmp, entry.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || info.st_mtime > cutoff) {
                continue;
            }
            // ENOENT means that the file went away by itself, for instance removed by another
            // process: neither a removal to count nor a problem.
            if (unlinkat(tmp, entry.name.c_str(), 0) == 0) {
                ++removed;
            } else if (errno != ENOENT) {
                problems.push_back("cannot remove the leftover " +
                                   SystemError(folder + "/" + destination + "/tmp/" + entry.name, errno));
            }
        }
    });
    if (removed > 0) {
        // Their writers died after counting them: count again.
        try {
            // Measure includes tmp/, so the shared count may still hold the removed files. A
            // failed recount is only noted, and the caller still learns how many were removed.
            Recount();
        } catch (const std::runtime_error& problem) {
            problems.push_back(problem.what());
        }
    }
    return removed;
}

} // namespace qel::messaging
