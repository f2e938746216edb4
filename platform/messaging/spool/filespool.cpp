// The file spool's root: opening, making and adopting it, the walk over its
// message folders, and the path from the root to a destination.
#include "messaging/spool/filespool.h"

#include "forksafety.h"

#include "messaging/spool/spoolwalk.h"
#include "textconversion.h"
#include "utf16.h"

#include <unistd.h>

#include <cstdlib>

namespace qel::messaging {

namespace {

// What the walk found in a folder that has no marker: the first thing a
// spool would not hold, and whether it holds messages at all.
struct CLayout {
    std::string problem;
    bool hasDestinations = false;
};

CLayout LayoutOf(int root, const std::string& folder)
{
    CLayout layout;
    CSpoolVisitor visitor;
    // The entries are not looked at: a message folder that is reported without files still counts
    // as a destination.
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

std::int64_t SteadyNanoseconds()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

std::string DestinationPath(const std::u16string& destination)
{
    const auto refuse = [&](const std::string& why) {
        throw std::invalid_argument("destination \"" + platform::Utf16ToUtf8(destination) +
                                    "\" cannot name a spool folder: " + why);
    };
    if (destination.empty()) {
        refuse("it is empty");
    }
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
    // Checks the path segment by segment: "a/b" passes as "a" and "b", while "/a", "a//b" and "a/"
    // each give an empty segment. For "a/" the last round starts at 2, the size of the path, where
    // substr still gives an empty string.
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

std::string AbsoluteFolder(std::string folder)
{
    // An empty name stays empty instead of turning into the current folder.
    if (!folder.empty() && folder[0] != '/') {
        if (char* current = getcwd(nullptr, 0)) {
            folder = std::string(current) + "/" + folder;
            std::free(current);
        }
    }
    // Stops at one character, so that "/" itself is kept.
    while (folder.size() > 1 && folder.back() == '/') {
        folder.pop_back();
    }
    return folder;
}

// A null clock is replaced here, so the other methods can call steadyClock without a check.
CFileSpool::CFileSpool(std::string folder, CSpoolLimits limits, CSteadyClock steadyClock)
    : folder(std::move(folder)), limits(limits), steadyClock(steadyClock != nullptr ? steadyClock : &SteadyNanoseconds)
{
    // A child of a fork names its files with its own process id.
    platform::EnsureForkSafety();
}

// A spool that is missing or still empty is walked as one without messages, but a folder that is
// no spool makes OpenExisting throw CSpoolRefusal. Strays do not end the walk; they gather in
// `problems` until TakeProblems fetches them.
void CFileSpool::Walk(CMessagesVisit visit)
{
    if (!root.IsOpen() && !OpenExisting()) {
        return; // nothing stored yet
    }
    CSpoolVisitor visitor;
    visitor.messages = std::move(visit);
    visitor.stray = [this](const std::string& path, const std::string& why) {
        problems.push_back(folder + "/" + path + " " + why);
    };
    WalkSpool(root.Get(), visitor);
}

void CFileSpool::Forget()
{
    destinations.clear();
    storeDestinations.clear();
    waitingFolders.clear();
    count.reset();
    // With root closed, ReadyRoot and OpenExisting no longer return early, so the next use opens
    // the folder and looks for its marker again.
    root = CFolder();
}

// The way in for callers that may turn a folder into a spool: an unmarked folder laid out like one
// is marked here, where OpenExisting refuses it. `root` is set last, so after any throw it is
// still closed and the next call repeats every check.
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
        // Asked before the walk, because a folder inside a spool can look like a spool of its own,
        // and marking it would put one spool within another.
        if (!enclosing.empty()) {
            throw std::runtime_error(folder + " is inside the spool " + enclosing + "; use " + enclosing + " itself");
        }
        const CLayout layout = LayoutOf(opened.Get(), folder);
        if (!layout.problem.empty()) {
            throw std::runtime_error(folder + " is not a spool and holds what a spool would not: " + layout.problem);
        }
        WriteSpoolMarker(opened.Get(), folder);
    }
    root = std::move(opened);
}

CFolder CFileSpool::DestinationFolder(const std::string& relative, bool create, std::string& shown) const
{
    return DestinationFolder(root.Get(), relative, create, shown);
}

// `from` stands in for the open root, so a caller can go down from another descriptor while the
// texts still name the spool's folder.
CFolder CFileSpool::DestinationFolder(int from, const std::string& relative, bool create, std::string& shown) const
{
    shown = folder;
    return OpenTrustedPath(from, relative, create, shown);
}

// Narrows an unmarked folder down in order: inside another spool, empty, marked meanwhile, laid
// out as a spool, anything else. `root` is only set on the ways that return true; otherwise
// `opened` closes the folder on leaving.
bool CFileSpool::OpenExisting()
{
    if (root.IsOpen()) {
        return true;
    }
    CFolder opened;
    try {
        opened = OpenSpoolRoot(folder, false);
    } catch (const std::runtime_error& problem) {
        // Turned into a refusal so that callers can tell by its kind why the folder was not
        // opened.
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
        // The marker goes in before ReadyRoot opens the root for use, so a second look settles a
        // race: no marker at first, then a writer marks the folder and stores, and the walk meets
        // its destination. Without this look the new spool would be refused as unmarked.
        if (isMarked()) {
            // Marked, and filled, by a writer while it was walked.
            root = std::move(opened);
            return true;
        }
        // A single stray rules this kind out, which matters because Adopt goes on from `unmarked`
        // alone.
        if (layout.hasDestinations && layout.problem.empty()) {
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

void CFileSpool::Adopt()
{
    try {
        if (!OpenExisting()) {
            throw CSpoolRefusal(CSpoolRefusal::Kind::notASpool, folder + " does not exist");
        }
        return; // a spool already
    } catch (const CSpoolRefusal& refusal) {
        // OpenExisting gives `unmarked` only after it found no enclosing spool and its walk met no
        // stray, so this refusal doubles as the check Adopt needs. Other kinds go on to the
        // caller, among them the one thrown just above.
        if (refusal.kind != CSpoolRefusal::Kind::unmarked) {
            throw;
        }
    }
    try {
        // Opened afresh, since the descriptor OpenExisting held was closed when it threw.
        CFolder opened = OpenSpoolRoot(folder, false);
        WriteSpoolMarker(opened.Get(), folder);
        root = std::move(opened);
    } catch (const std::runtime_error& problem) {
        throw CSpoolRefusal(CSpoolRefusal::Kind::notSafe, problem.what());
    }
}

std::vector<std::string> CFileSpool::TakeProblems()
{
    std::vector<std::string> taken;
    // The swap leaves `problems` empty, so each problem is handed out once.
    taken.swap(problems);
    return taken;
}

} // namespace qel::messaging
