/*
 * Keeps messages as files in a folder tree and changes a message's state by renaming its file.
 * Store writes into tmp/ and renames into new/; Claim moves the file to cur/, where ReadClaimed
 * reads it, and then RemoveClaimed deletes it, Unclaim puts it back or SetAside moves it to bad/.
 * A count of files and bytes, remade by walking the tree, holds stores to the limits. Stores guard
 * the members they share with storeLock.mutex; the methods that claim, read and clean up do not
 * take it. Problems met on the way gather until TakeProblems.
 */
#include "messaging/filespool.h"

#include "forksafety.h"

#include "messaging/spool/legacyfile.h"
#include "messaging/spool/logmeasure.h"
#include "messaging/spoolnames.h"
#include "messaging/spoolwalk.h"
#include "textconversion.h"
#include "utf16.h"

#include <fcntl.h>
#include <time.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <system_error>

namespace qel::messaging {

namespace {

// How often a store that finds the spool full walks it again, and how often
// stores check that the shared count is still the spool's.
constexpr std::chrono::milliseconds remeasureInterval{1000};
constexpr std::chrono::milliseconds countCheckInterval{1000};

const std::string noteSuffix = ".why";

// Throws a plain runtime_error on purpose of the retry in Store: that catches system_error alone,
// so a failure reported here ends the store at once.
[[noreturn]] void FailStore(const std::string& folder, const std::string& what)
{
    throw std::runtime_error("cannot store the message in the spool folder " + folder + ": " + what);
}

[[noreturn]] void FailCall(const std::string& what, const std::string& path, int error)
{
    throw std::runtime_error("cannot " + what + " " + SystemError(path, error));
}

// What the walk found in a folder that has no marker: the first thing a
// spool would not hold, and whether it holds messages at all.
struct CLayout {
    std::string problem;
    bool hasDestinations = false;
};

// Walks the whole tree without changing it. A visit to a message folder is enough to set
// hasDestinations, whatever the folder holds, and only the first stray is kept, as one is enough
// to refuse the folder.
CLayout LayoutOf(int root, const std::string& folder)
{
    CLayout layout;
    CSpoolVisitor visitor;
    visitor.messages = [&](const std::string&, CMessageFolder, int, const std::vector<CFolderEntry>&) {
        layout.hasDestinations = true;
    };
    visitor.stray = [&](const std::string& path, const std::string& why) {
        if (layout.problem.empty()) {
            layout.problem = folder + "/" + path + " " + why;
        }
    };
    WalkSpool(root, visitor);
    return layout;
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
    // Run for its checks; the path it returns is not needed. Its invalid_argument becomes
    // CUndeliverableFile, so that a bad folder name is treated as a fault of this one message.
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
    // Bytes that are not UTF-8 are an error of the file, unlike a missing file, which gives an
    // empty result and leaves the caller to decide what that means.
    if (!platform::Utf8ToUtf16(*data, message.contents)) {
        throw CUndeliverableFile("it is not valid UTF-8");
    }
    return message;
}

// The contents as UTF-8 (the converter takes runs of ASCII, nearly all of a
// document, eight units at a time).
std::string MessageBytes(const std::u16string& contents) { return platform::Utf16ToUtf8(contents); }

// The current time in whole seconds, from the clock file times are taken
// from. (std::time may read a coarser clock that lags a file's change time
// by up to a tick, so a file made just now would seem to be from the future.)
std::time_t RealTimeSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec;
}

// The name must be longer than the suffix: "a.why" is a note, while a file called just ".why" is
// not.
bool IsNote(const std::string& name)
{
    return name.size() > noteSuffix.size() &&
           name.compare(name.size() - noteSuffix.size(), noteSuffix.size(), noteSuffix) == 0;
}

} // namespace

// Turns a destination into the relative path of its folder, in UTF-8, or throws
// std::invalid_argument. Slashes separate nested folders, so "a/b" is two levels, and the checks
// on the segments keep the path below the spool's root.
std::string DestinationPath(const std::u16string& destination)
{
    const auto refuse = [&](const std::string& why) {
        throw std::invalid_argument("destination \"" + platform::Utf16ToUtf8(destination) +
                                    "\" cannot name a spool folder: " + why);
    };
    if (destination.empty()) {
        refuse("it is empty");
    }
    // The names are handed to system calls as C strings, which would end at the NUL and name
    // another folder.
    if (destination.find(u'\0') != std::u16string::npos) {
        refuse("it holds a NUL");
    }
    if (destination.find(u'\\') != std::u16string::npos) {
        refuse("it holds a backslash");
    }
    if (!platform::IsWellFormedUtf16(destination)) {
        refuse("it is not valid UTF-16");
    }
    const std::string path = platform::Utf16ToUtf8(destination);
    std::size_t start = 0;
    // Checks one segment a round, the last one included. For "a/" the first round takes "a" and
    // sets start to 2; the second finds no slash, gets an empty segment and refuses. A leading or
    // doubled slash is refused in the same way.
    while (true) {
        const std::size_t end = path.find('/', start);
        const std::string segment = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (segment.empty() || segment == "." || segment == "..") {
            refuse("it has an empty, \".\" or \"..\" segment");
        }
        if (end == std::string::npos) {
            return path;
        }
        start = end + 1;
    }
}

// Puts the current directory before a relative folder, so that a later chdir does not change what
// it means. With the current directory /var, "spool//" becomes "/var/spool". An empty name stays
// empty, and a relative one stays relative if getcwd fails.
std::string AbsoluteFolder(std::string folder)
{
    if (!folder.empty() && folder[0] != '/') {
        if (char* current = getcwd(nullptr, 0)) {
            folder = std::string(current) + "/" + folder;
            std::free(current);
        }
    }
    // Stops at one character so that "/" itself survives.
    while (folder.size() > 1 && folder.back() == '/') {
        folder.pop_back();
    }
    return folder;
}

CFileSpool::CFileSpool(std::string folder, CSpoolLimits limits) : folder(std::move(folder)), limits(limits)
{
    // A child of a fork names its files with its own process id.
    platform::EnsureForkSafety();
}

// Calls `visit` for the message folders of an existing spool and adds strays to problems. It does
// not create the spool: when there is none yet, `visit` is not called and the caller's result
// stays empty.
template <typename Visit>
void CFileSpool::Walk(Visit visit)
{
    if (!root.IsOpen() && !OpenExisting()) {
        return; // nothing stored yet
    }
    CSpoolVisitor visitor;
    visitor.messages = visit;
    visitor.stray = [this](const std::string& path, const std::string& why) {
        problems.push_back(folder + "/" + path + " " + why);
    };
    WalkSpool(root.Get(), visitor);
}

// Drops every cached folder and the count, so that the next call opens them afresh by path.
// Threads in the middle of a store keep their CDestination and count through the shared pointers
// in their CStoreTarget. Store holds the exclusive lock while calling this.
void CFileSpool::Forget()
{
    destinations.clear();
    storeDestinations.clear();
    waitingFolders.clear();
    count.reset();
    root = CFolder();
}

// Opens the root for storing, and marks it as a spool if it is not marked yet. The checks come
// before the marker is written, so a folder that is refused is left without one.
void CFileSpool::ReadyRoot(bool create)
{
    if (root.IsOpen()) {
        return;
    }
    CFolder opened = OpenSpoolRoot(folder, create);
    if (!opened.IsOpen()) {
        throw std::runtime_error(folder + " does not exist");
    }
    if (!HasSpoolMarker(opened.Get(), folder)) {
        // A folder made before the marker existed, or a new empty one: mark
        // it, once it is sure to hold nothing a spool would not.
        const std::string enclosing = EnclosingSpool(folder);
        // A spool within another would have its files taken for part of the outer one's tree.
        if (!enclosing.empty()) {
            throw std::runtime_error(folder + " is inside the spool " + enclosing + "; use " + enclosing + " itself");
        }
        const CLayout layout = LayoutOf(opened.Get(), folder);
        if (!layout.problem.empty()) {
            throw std::runtime_error(folder + " is not a spool and holds what a spool would not: " + layout.problem);
        }
        WriteSpoolMarker(opened.Get(), folder);
    }
    // Assigned last: if anything above throws, root stays closed and the next call goes through
    // the checks again.
    root = std::move(opened);
}

// Opens the destination's folder one segment at a time, each relative to the one before, and
// leaves the full path in `shown` for error messages. The result is closed if a segment does not
// exist and `create` is false. The root must be open already.
CFolder CFileSpool::DestinationFolder(const std::string& relative, bool create, std::string& shown) const
{
    shown = folder;
    int parent = root.Get();
    CFolder current;
    for (std::size_t start = 0; start <= relative.size();) {
        // For "a/b" the rounds take 0 to 1 and 2 to 3, after which start is 4, past the size of 3,
        // and the loop ends. Without a further slash, find gives npos and min turns it into the
        // end of the string.
        const std::size_t end = std::min(relative.find('/', start), relative.size());
        const std::string segment = relative.substr(start, end - start);
        shown += "/" + segment;
        // The right side is evaluated first, so the parent's descriptor is still in place while
        // its child is opened, and is replaced only afterwards.
        current = OpenTrustedFolder(parent, segment, create, shown);
        if (!current.IsOpen()) {
            return CFolder();
        }
        parent = current.Get();
        start = end + 1;
    }
    return current;
}

// Returns the cached folders of a destination, opening them on first use, or null if the
// destination does not exist and `create` is false. Null is not cached, so a destination made
// later is found by the next call. Several holders may share the result, and it outlives its
// removal from the cache.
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
    // These three are opened with create set even when the caller did not ask for creation: that
    // choice concerns the destination's own folder, and one that exists is completed.
    destination->tmp = OpenTrustedFolder(current.Get(), "tmp", true, destination->shown + "/tmp");
    destination->fresh = OpenTrustedFolder(current.Get(), "new", true, destination->shown + "/new");
    destination->claimed = OpenTrustedFolder(current.Get(), "cur", true, destination->shown + "/cur");
    destination->self = std::move(current);
    destinations.emplace(relative, destination);
    return destination;
}

// Opens the shared count when there is none and hands it Measure as the way to work out its
// figures. The root must be open. Stores call this with the exclusive lock held, since it may set
// count and walk the tree.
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
        const auto checkDue = std::chrono::steady_clock::now().time_since_epoch() + countCheckInterval;
        // The atomic holds a plain number, so the steady clock's time is kept as nanoseconds since
        // its epoch, the form KeepCountCurrent compares with.
        storeLock.nextCountCheck.store(std::chrono::duration_cast<std::chrono::nanoseconds>(checkDue).count(),
                                       std::memory_order_relaxed);
    }
    return count;
}

// Counts the spool again by walking it, unless this object did so less than `interval` ago. The
// first call is not held back, as lastRecount is still empty.
void CFileSpool::Recount(std::chrono::seconds interval)
{
    const auto now = std::chrono::steady_clock::now();
    if (lastRecount && now - *lastRecount < interval) {
        return;
    }
    if (!root.IsOpen() && !OpenExisting()) {
        return; // nothing stored yet
    }
    // Opening the count may itself call the walk; the flag then saves a second one straight after
    // it.
    bool walked = false;
    if (!count) {
        count = CSpoolCount::Open(root.Get(), folder, [&] {
            walked = true; // made afresh from this walk
            return Measure();
        });
    }
    if (!walked) {
        count->Recount([&] { return Measure(); });
    }
    // Reached only when the count succeeded, so a walk that threw does not hold back the next
    // attempt.
    lastRecount = now;
}

// Gives 0 for a file that is gone or is not a regular file, and looks at a symbolic link itself
// instead of its target. Callers that remove or move the file must ask before they do so.
std::uint64_t CFileSpool::SizeOf(int folder, const std::string& name)
{
    struct stat info {};
    return fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode)
               ? static_cast<std::uint64_t>(info.st_size)
               : 0;
}

// The count for an operation on a claimed message, or null. Trouble with the count is noted in
// problems and does not stop the operation, which then goes ahead uncounted.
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

// Finds the folders and the count for a store. The usual case needs only a shared lock, so stores
// to known destinations do not wait for each other here; anything not opened yet is opened under
// the exclusive lock.
CFileSpool::CStoreTarget CFileSpool::StoreTarget(const std::u16string& destination)
{
    {
        const std::shared_lock<std::shared_mutex> lock(storeLock.mutex);
        // Forget and KeepCountCurrent can clear the count, and a target without one could not
        // reserve room.
        if (count) {
            const auto found = storeDestinations.find(destination);
            if (found != storeDestinations.end()) {
                return CStoreTarget{found->second, count};
            }
        }
    }
    const std::string relative = DestinationPath(destination);
    // Another thread may have opened the same things between the two locks. That does no harm,
    // since the three calls below return what is already there.
    const std::unique_lock<std::shared_mutex> lock(storeLock.mutex);
    try {
        ReadyRoot(true);
        CStoreTarget target;
        target.destination = Destination(relative, true);
        target.count = ReadyCount(false);
        storeDestinations[destination] = target.destination;
        return target;
    } catch (const std::runtime_error& problem) {
        // A root that was removed while open is told apart from other failures: system_error makes
        // Store forget its folders and try again.
        if (root.IsOpen() && root.IsRemoved()) {
            throw std::system_error(ENOENT, std::generic_category());
        }
        FailStore(folder, problem.what());
    }
}

// Replaces the target's count if it is no longer the one the spool uses. Called for every store,
// but the check itself runs about once per countCheckInterval among all threads.
void CFileSpool::KeepCountCurrent(CStoreTarget& target)
{
    const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
    std::int64_t due = storeLock.nextCountCheck.load(std::memory_order_relaxed);
    // The exchange picks one thread for the check. If it is due at 5.0 s and two threads arrive at
    // 5.2 s, one moves the time to 6.2 s and goes on; the other finds the value changed and
    // returns.
    if (now < due || !storeLock.nextCountCheck.compare_exchange_strong(
                         due, now + std::chrono::duration_cast<std::chrono::nanoseconds>(countCheckInterval).count(),
                         std::memory_order_relaxed)) {
        return;
    }
    if (target.count->IsCurrent()) {
        return;
    }
    const std::unique_lock<std::shared_mutex> lock(storeLock.mutex);
    // Another thread may have put a new count in place already. Only the one found stale is
    // dropped; otherwise ReadyCount simply returns the newer one.
    if (count == target.count) {
        count.reset();
    }
    try {
        target.count = ReadyCount(false);
    } catch (const std::runtime_error& problem) {
        FailStore(folder, problem.what());
    }
}

// Returns with one file and `size` bytes added to the count, or throws. After a return the caller
// owns that reservation and must release it if the file does not reach new/.
void CFileSpool::ReserveRoom(CStoreTarget& target, std::uint64_t size)
{
    if (target.count->Reserve(size, limits.maxFiles, limits.maxBytes)) {
        return;
    }
    // It says full. A relay may have emptied the spool since, or files may
    // have been removed by hand: walk and count again, at most once a second.
    {
        // The walk uses the root, problems and lastRecount, which other stores share. Stores that
        // find the spool full at the same moment queue here, and the time check spares those after
        // the first another walk.
        const std::unique_lock<std::shared_mutex> lock(storeLock.mutex);
        const auto now = std::chrono::steady_clock::now();
        if (!lastRecount || now - *lastRecount >= remeasureInterval) {
            target.count->Recount([&] {
                const auto figures = Measure();
                problems.clear();
                return figures;
            });
            lastRecount = now;
            // The walk counted this message's own file in tmp/, which is
            // reserved next.
            target.count->Release(1, size);
            // With max_files=10 and nine other files the walk gives 10, the release makes it 9,
            // and this asks for the tenth. Without the release the message would be counted twice.
            if (target.count->Reserve(size, limits.maxFiles, limits.maxBytes)) {
                return;
            }
        }
    }
    const CSpoolFigures figures = target.count->Figures();
    FailStore(folder, "the spool is full (" + std::to_string(figures.first) + " files, " +
                          std::to_string(figures.second) + " bytes; max_files=" + std::to_string(limits.maxFiles) +
                          ", max_bytes=" + std::to_string(limits.maxBytes) + ")");
}

// Stores one message, trying a second time after a system_error. The text is converted once, for
// both attempts. The second attempt is outside the try block, so its errors go to the caller and
// there is no third.
void CFileSpool::Store(const SentMessage& message)
{
    const std::string data = MessageBytes(message.contents);
    try {
        StoreOnce(message.destination, data, message.replyAddress);
    } catch (const std::system_error&) {
        // Someone removed the spool's folders since they were opened: open,
        // and make, them again.
        {
            const std::unique_lock<std::shared_mutex> lock(storeLock.mutex);
            Forget();
        }
        StoreOnce(message.destination, data, message.replyAddress);
    }
}

void CFileSpool::StoreOnce(const std::u16string& destinationName, const std::string& data,
                           const std::u16string& replyAddress)
{
    // A copy of the shared pointers, which keeps the folders and the count alive for this store
    // even if another thread calls Forget.
    CStoreTarget target = StoreTarget(destinationName);
    KeepCountCurrent(target);

    // The file is written whole in tmp/ before it is counted, and moved to
    // new/ only once counted within the bounds, so that a walk counting the
    // spool meanwhile (tmp/ first) never misses it.
    const CDestination& destination = *target.destination;
    const std::string name = NextSpoolName(replyAddress);
    const auto shownTemporary = [&] { return destination.shown + "/tmp/" + name; };
    const int tmp = destination.tmp.Get();
    // O_EXCL makes an existing name an error, so a file that another writer is filling is not
    // overwritten. Mode 0600 leaves the file to its owner.
    const int file = openat(tmp, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (file < 0) {
        const int error = errno;
        // ENOENT from creating a file means that the folder itself is gone, which Store can mend
        // by opening everything anew; other errors are final.
        if (error == ENOENT && destination.tmp.IsRemoved()) {
            throw std::system_error(error, std::generic_category());
        }
        FailStore(folder, "cannot create " + SystemError(shownTemporary(), error));
    }
    // Takes the error number as an argument because close and unlinkat may change errno before the
    // message is put together. It ends in FailStore and so does not return to the loop.
    const auto abandon = [&](const std::string& what, int error) {
        close(file);
        unlinkat(tmp, name.c_str(), 0);
        FailStore(folder, what + " " + SystemError(shownTemporary(), error));
    };
    // A write may take fewer bytes than it was given, so the loop goes on from what was written;
    // an interrupted call is simply repeated. An empty message skips the loop and leaves an empty
    // file.
    for (std::size_t written = 0; written < data.size();) {
        const ssize_t count = write(file, data.data() + written, data.size() - written);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            abandon("cannot write", errno);
        }
        written += static_cast<std::size_t>(count);
    }
    // Before the rename, so that with fsync on, a name in new/ stands for contents that are
    // already on disk.
    if (limits.fsync && fsync(file) != 0) {
        abandon("cannot sync", errno);
    }
    // Does not go through abandon, which would close the descriptor a second time; by then the
    // number could belong to a file of another thread.
    if (close(file) != 0) {
        const int error = errno;
        unlinkat(tmp, name.c_str(), 0);
        FailStore(folder, "cannot write " + SystemError(shownTemporary(), error));
    }
    try {
        ReserveRoom(target, data.size());
    } catch (...) {
        unlinkat(tmp, name.c_str(), 0);
        throw;
    }
    // Both folders belong to one destination and the name is kept, so the message appears in new/
    // whole or not at all. On failure the reservation is given back along with the file.
    if (renameat(tmp, name.c_str(), destination.fresh.Get(), name.c_str()) != 0) {
        const int error = errno;
        unlinkat(tmp, name.c_str(), 0);
        target.count->Release(1, data.size());
        FailStore(folder, "cannot move " + shownTemporary() + " to new/: " + std::generic_category().message(error));
    }
    // Syncing the folder is what makes the rename itself last through a crash. If it fails, the
    // store throws but the move is not undone: the message stays in new/ and stays counted.
    if (limits.fsync && fsync(destination.fresh.Get()) != 0) {
        FailStore(folder, "cannot sync " + SystemError(destination.shown + "/new", errno));
    }
}

// Opens the spool if there is one, without creating or marking anything. False means there is
// nothing to read yet, either no folder or an empty one; a folder that cannot be used as a spool
// throws CSpoolRefusal, whose kind tells why.
bool CFileSpool::OpenExisting()
{
    if (root.IsOpen()) {
        return true;
    }
    CFolder opened;
    try {
        opened = OpenSpoolRoot(folder, false);
    } catch (const std::runtime_error& problem) {
        throw CSpoolRefusal(CSpoolRefusal::Kind::notSafe, problem.what());
    }
    if (!opened.IsOpen()) {
        return false;
    }
    const auto isMarked = [&] {
        try {
            return HasSpoolMarker(opened.Get(), folder);
        } catch (const std::runtime_error& problem) {
            throw CSpoolRefusal(CSpoolRefusal::Kind::notSafe, problem.what());
        }
    };
    if (!isMarked()) {
        const std::string enclosing = EnclosingSpool(folder);
        if (!enclosing.empty()) {
            throw CSpoolRefusal(CSpoolRefusal::Kind::inside,
                                folder + " is a folder inside the spool " + enclosing + ", not a spool", enclosing);
        }
        const CLayout layout = LayoutOf(opened.Get(), folder);
        if (!layout.hasDestinations && layout.problem.empty()) {
            return false; // empty: a spool being made, which is marked next
        }
        // Looked at a second time because a writer marks the folder before it fills it. What the
        // walk found may therefore be a proper spool whose marker appeared after the first look.
        if (isMarked()) {
            // Marked, and filled, by a writer while it was walked.
            root = std::move(opened);
            return true;
        }
        if (layout.hasDestinations && layout.problem.empty()) {
            // The one refusal that Adopt can settle, by writing the marker: the layout is right
            // and no stray was found.
            throw CSpoolRefusal(CSpoolRefusal::Kind::unmarked,
                                folder + " is laid out as a spool but has no " + spoolMarkerName + " marker");
        }
        throw CSpoolRefusal(CSpoolRefusal::Kind::notASpool,
                            folder + " is not a spool (no " + spoolMarkerName + " marker" +
                                (layout.problem.empty() ? std::string(")") : "; " + layout.problem + ")"));
    }
    root = std::move(opened);
    return true;
}

// Makes a folder that is laid out as a spool but lacks the marker into a spool. One that is marked
// already is left as it is, and other refusals are passed on.
void CFileSpool::Adopt()
{
    try {
        if (!OpenExisting()) {
            throw CSpoolRefusal(CSpoolRefusal::Kind::notASpool, folder + " does not exist");
        }
        return; // a spool already
    } catch (const CSpoolRefusal& refusal) {
        // The refusal thrown a few lines up for a missing folder also arrives here, and is passed
        // on because its kind is another.
        if (refusal.kind != CSpoolRefusal::Kind::unmarked) {
            throw;
        }
    }
    try {
        // Opened again because OpenExisting leaves root closed when it refuses.
        CFolder opened = OpenSpoolRoot(folder, false);
        WriteSpoolMarker(opened.Get(), folder);
        root = std::move(opened);
    } catch (const std::runtime_error& problem) {
        throw CSpoolRefusal(CSpoolRefusal::Kind::notSafe, problem.what());
    }
}

// Lists what is in new/ at the time of the walk without claiming it. An entry may be gone by the
// time it is used, which Claim and ReadWaiting both allow for.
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
    std::sort(entries.begin(), entries.end(), [](const CSpoolEntry& a, const CSpoolEntry& b) {
        // By name first, across destinations, so that they are mixed in the order of the file
        // names; the destination only settles equal names. "1" in b comes before "2" in a.
        return a.name != b.name ? a.name < b.name : a.destinationFolder < b.destinationFolder;
    });
    return entries;
}

// Takes a waiting message by renaming it from new/ to cur/. When several processes try, the rename
// succeeds for one of them and the others get false, so only the winner may go on to ReadClaimed
// and the calls that end a claim.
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
        const int error = errno;
        // A cached descriptor still refers to the old folder after it was removed and made again
        // under the same name. The cache entry is dropped and the path opened afresh, once; a
        // second ENOENT counts as the message being gone.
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

// Reads a message this relay has claimed. Since nobody else is expected to take it, a missing file
// is an error here, where ReadWaiting returns nothing. CUndeliverableFile marks trouble with the
// message itself.
SentMessage CFileSpool::ReadClaimed(const CSpoolEntry& entry)
{
    const std::shared_ptr<CDestination> destination = Destination(entry.destinationFolder, false);
    const std::string shown = folder + "/" + entry.destinationFolder + "/cur/" + entry.name;
    if (destination == nullptr) {
        throw std::runtime_error(shown + " is gone");
    }
    std::optional<SentMessage> message = WithContents(AddressedMessage(entry), destination->claimed.Get(), entry.name);
    if (!message) {
        throw CUndeliverableFile("it cannot be read: " + std::generic_category().message(ENOENT));
    }
    return std::move(*message);
}

// Opens new/ of a destination for reading only and creates no folders, unlike Destination. A
// missing folder is cached too, as a closed one, until Forget. The reference points into the cache
// and must not be used after that.
const CFolder& CFileSpool::WaitingFolder(const std::string& relative)
{
    const auto found = waitingFolders.find(relative);
    if (found != waitingFolders.end()) {
        return found->second;
    }
    std::string shown;
    const CFolder current = DestinationFolder(relative, false, shown);
    CFolder fresh = current.IsOpen() ? OpenTrustedFolder(current.Get(), "new", false, shown + "/new") : CFolder();
    return waitingFolders.emplace(relative, std::move(fresh)).first->second;
}

std::optional<SentMessage> CFileSpool::ReadWaiting(const CSpoolEntry& entry)
{
    // Comes before any folder is opened, because it refuses destination names that would lead out
    // of the spool.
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

// Deletes a claimed message once it is delivered and takes it off the count. A file that is
// already gone is an error, and the count is then left alone.
void CFileSpool::RemoveClaimed(const CSpoolEntry& entry)
{
    const std::shared_ptr<CDestination> destination = Destination(entry.destinationFolder, false);
    const std::shared_ptr<CSpoolCount> counted = CountForMoves();
    // Declared after `counted`, so it is destroyed first and the lock is let go while the count
    // still exists. It is held from reading the size to the release.
    std::optional<CSpoolCount::CMoveLock> moving;
    if (counted) {
        moving.emplace(*counted);
    }
    const std::uint64_t size = destination == nullptr ? 0 : SizeOf(destination->claimed.Get(), entry.name);
    if (destination == nullptr || unlinkat(destination->claimed.Get(), entry.name.c_str(), 0) != 0) {
        FailCall("remove the delivered", folder + "/" + entry.destinationFolder + "/cur/" + entry.name,
                 destination == nullptr ? ENOENT : errno);
    }
    if (counted) {
        counted->Release(1, size);
    }
}

// Puts a claimed message back into new/. The count's figures do not change, since files in new/
// and cur/ both count. The lock is needed because a walk that had already read new/ but not yet
// cur/ would miss the file.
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

// Moves a claimed message that cannot be delivered to bad/ and writes the reason into a note
// beside it, named after the message with noteSuffix added.
void CFileSpool::SetAside(const CSpoolEntry& entry, const std::string& reason)
{
    const std::string shown = folder + "/" + entry.destinationFolder + "/cur/" + entry.name;
    const std::shared_ptr<CDestination> destination = Destination(entry.destinationFolder, false);
    if (destination == nullptr) {
        FailCall("set aside", shown, ENOENT);
    }
    // Opened at the first message set aside, so a destination without any gets no bad/ folder from
    // here.
    if (!destination->setAside.IsOpen()) {
        destination->setAside = OpenTrustedFolder(destination->self.Get(), "bad", true, destination->shown + "/bad");
    }
    const int bad = destination->setAside.Get();
    const std::shared_ptr<CSpoolCount> counted = CountForMoves();
    std::optional<CSpoolCount::CMoveLock> moving;
    if (counted) {
        moving.emplace(*counted);
    }
    const std::uint64_t size = SizeOf(destination->claimed.Get(), entry.name);
    if (renameat(destination->claimed.Get(), entry.name.c_str(), bad, entry.name.c_str()) != 0) {
        FailCall("set aside", shown, errno);
    }
    if (counted) {
        counted->Release(1, size); // bad/ does not count against the bounds
    }
    // The note goes into bad/, which Measure leaves out, so walks need not be held up while it is
    // written.
    moving.reset();
    const std::string note = entry.name + noteSuffix;
    const std::string text = reason + "\n";
    const int file = openat(bad, note.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    const bool written = file >= 0 && write(file, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // Saved before close, which may change errno.
    const int error = errno;
    if (file >= 0) {
        close(file);
    }
    // The message is already in bad/ and off the count at this point; the error concerns the note
    // alone.
    if (!written) {
        FailCall("write the note", destination->shown + "/bad/" + note, error);
    }
}

// Gives back claims that are at least `age` old, such as those of a relay that died, and returns
// how many. A relay that is merely slow loses its claim too, so the age must be longer than a
// delivery takes.
std::size_t CFileSpool::ReclaimStale(std::chrono::seconds age)
{
    // A claim is a rename, which sets the file's change time: that is when it
    // was claimed.
    const std::time_t cutoff = RealTimeSeconds() - static_cast<std::time_t>(age.count());
    std::vector<CSpoolEntry> stale;
    Walk([&](const std::string& destination, CMessageFolder kind, int claimed, const std::vector<CFolderEntry>& found) {
        if (kind != CMessageFolder::claimed) {
            return;
        }
        for (const CFolderEntry& entry : found) {
            struct stat info {};
            // With the clock at 10000 and an age of 600 the cutoff is 9400: a claim made at 9400
            // is stale, one at 9401 is not.
            if (fstatat(claimed, entry.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && info.st_ctime <= cutoff) {
                stale.push_back(CSpoolEntry{destination, entry.name});
            }
        }
    });
    std::size_t reclaimed = 0;
    // Done after the walk, so that the files are not moved under it. One that fails, perhaps
    // because its relay finished meanwhile, is noted and the rest go on.
    for (const CSpoolEntry& entry : stale) {
        try {
            Unclaim(entry);
            ++reclaimed;
        } catch (const std::runtime_error& failure) {
            problems.push_back(failure.what());
        }
    }
    return reclaimed;
}

// Deletes files left in tmp/ that have not changed for `age`, and returns how many. A writer still
// at work keeps its file's change time recent and so keeps its file.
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
            // ENOENT is passed over: the writer may have moved the file to new/, or another
            // cleaner been quicker. The file is then not added to the result.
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
            Recount();
        } catch (const std::runtime_error& problem) {
            problems.push_back(problem.what());
        }
    }
    return removed;
}

// Works out the figures for each destination from the files themselves, not from the shared count.
// Files in tmp/ and in logs are left out, though a destination whose folders were visited gets an
// entry even if its figures are all zero.
std::map<std::string, CSpoolCounts> CFileSpool::CountByDestination()
{
    std::map<std::string, CSpoolCounts> byDestination;
    Walk([&](const std::string& destination, CMessageFolder kind, int held, const std::vector<CFolderEntry>& found) {
        CSpoolCounts& counts = byDestination[destination];
        for (const CFolderEntry& entry : found) {
            // Each message in bad/ may have a note beside it; counting that as well would show one
            // message as two.
            if (kind == CMessageFolder::setAside && !IsNote(entry.name)) {
                ++counts.setAside;
            }
            if (kind != CMessageFolder::fresh && kind != CMessageFolder::claimed) {
                continue;
            }
            struct stat info {};
            const bool regular =
                fstatat(held, entry.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode);
            const std::uint64_t size = regular ? static_cast<std::uint64_t>(info.st_size) : 0;
            if (kind == CMessageFolder::fresh) {
                ++counts.waiting;
                counts.waitingBytes += size;
                // Only regular files have a say in the age, while the number waiting includes
                // whatever else the walk listed, with 0 bytes.
                if (regular && (!counts.oldestWaiting || info.st_mtime < *counts.oldestWaiting)) {
                    counts.oldestWaiting = info.st_mtime;
                }
            } else {
                ++counts.claimed;
                counts.claimedBytes += size;
            }
        }
    });
    return byDestination;
}

CSpoolCounts CFileSpool::Count() { return TotalOf(CountByDestination()); }

CSpoolCounts TotalOf(const std::map<std::string, CSpoolCounts>& byDestination)
{
    CSpoolCounts total;
    for (const auto& [destination, counts] : byDestination) {
        total.waiting += counts.waiting;
        total.waitingBytes += counts.waitingBytes;
        // Destinations with nothing waiting have no time and are skipped; of the others the
        // earliest wins, so 500 and 300 give 300.
        if (counts.oldestWaiting && (!total.oldestWaiting || *counts.oldestWaiting < *total.oldestWaiting)) {
            total.oldestWaiting = counts.oldestWaiting;
        }
        total.claimed += counts.claimed;
        total.claimedBytes += counts.claimedBytes;
        total.setAside += counts.setAside;
    }
    return total;
}

// Walks the spool for the files and bytes that count against the limits. Unlike CountByDestination
// it includes tmp/, so with one file of 10 bytes in tmp/, two of 20 in new/ and one in bad/ it
// gives 3 files and 50 bytes.
std::pair<std::uint64_t, std::uint64_t> CFileSpool::Measure()
{
    std::pair<std::uint64_t, std::uint64_t> figures{0, 0};
    Walk([&](const std::string& destination, CMessageFolder kind, int held, const std::vector<CFolderEntry>& found) {
        if (kind == CMessageFolder::setAside) {
            return;
        }
        // A log holds many messages in few files, so its records are added where other folders add
        // their files.
        if (kind == CMessageFolder::log) {
            const CLogFigures log = MeasureLog(held, found, folder + "/" + destination + "/log", problems);
            figures.first += log.records;
            figures.second += log.bytes;
            return;
        }
        for (const CFolderEntry& entry : found) {
            ++figures.first;
            figures.second += SizeOf(held, entry.name);
        }
    });
    return figures;
}

// Hands over the problems and leaves the list empty, so that each is told once.
std::vector<std::string> CFileSpool::TakeProblems()
{
    std::vector<std::string> taken;
    taken.swap(problems);
    return taken;
}

} // namespace qel::messaging
