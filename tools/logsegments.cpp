/*
 * Lists the log segments of a spool and reads facts about each. ListLog walks the spool with a
 * visitor that keeps only log folders and gives the segments of one folder a shared handle to it.
 * CheckpointOffset later opens the checkpoint through that handle, while SegmentOpeningTime works
 * from the name alone. Problems are gathered as texts, so one bad folder or checkpoint does not
 * end the listing.
 */
#include "logsegments.h"

#include "messaging/spool/checkpoint.h"
#include "messaging/spool/segmentfiles.h"
#include "messaging/spool/spoolwalk.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace qel::tools {

CLogListing ListLog(int root, const std::string& folder)
{
    CLogListing listing;
    messaging::CSpoolVisitor visitor;
    visitor.messages = [&](const std::string& destination, messaging::CMessageFolder kind, int held,
                           const std::vector<messaging::CFolderEntry>& entries) {
        if (kind != messaging::CMessageFolder::log) {
            return;
        }
        // The segments are used after the walk, so they get a descriptor of their own and do not
        // depend on `held`. Close-on-exec keeps it out of programs started later.
        const int own = fcntl(held, F_DUPFD_CLOEXEC, 0);
        if (own < 0) {
            listing.problems.push_back(messaging::SystemError(folder + "/" + destination + "/log", errno));
            return;
        }
        const auto log = std::make_shared<messaging::CFolder>(own);
        for (const messaging::CFolderEntry& entry : entries) {
            if (const auto stem = messaging::StemOf(entry.name, messaging::segmentSuffix)) {
                listing.segments.push_back(
                    CLogSegment{destination, entry.name, *stem, folder + "/" + destination + "/log/" + entry.name, log});
            } else if (!messaging::StemOf(entry.name, messaging::checkpointSuffix)) {
                // Checkpoints belong in the folder and are passed over without a word; anything
                // else left is reported as foreign.
                listing.foreign.push_back(
                    {destination, entry.name, entry.link ? "it is a symbolic link" : "it is not a segment of the log"});
            }
        }
    };
    visitor.stray = [](const std::string&, const std::string&) {}; // the spool's own walk reports them
    messaging::WalkSpool(root, visitor);
    // Stems are compared as text across all destinations; the destination only settles equal
    // stems, so the order does not hang on the walk.
    std::sort(listing.segments.begin(), listing.segments.end(), [](const CLogSegment& a, const CLogSegment& b) {
        return a.stem != b.stem ? a.stem < b.stem : a.destination < b.destination;
    });
    return listing;
}

std::optional<std::time_t> SegmentOpeningTime(const std::string& stem)
{
    const std::size_t dot = stem.find('.');
    if (dot == std::string::npos || dot <= 9) {
        return std::nullopt;
    }
    std::time_t seconds = 0;
    // Leaves out the last nine characters before the dot and reads the rest as seconds:
    // 1700000000123456789.x gives 1700000000.
    for (std::size_t i = 0; i + 9 < dot; ++i) {
        if (stem[i] < '0' || stem[i] > '9') {
            return std::nullopt;
        }
        seconds = seconds * 10 + (stem[i] - '0');
    }
    return seconds;
}

std::uint64_t CheckpointOffset(const CLogSegment& segment, std::vector<std::string>& problems)
{
    const std::string name = segment.stem + messaging::checkpointSuffix;
    try {
        // `shown` ends in the segment's name; cutting that off leaves the folder, to which the
        // checkpoint's name is added for messages.
        messaging::CCheckpoint checkpoint(segment.log->Get(), name, false,
                                          segment.shown.substr(0, segment.shown.size() - segment.name.size()) + name);
        return checkpoint.Read().offset;
    } catch (const std::runtime_error& problem) {
        // The 0 returned here can also be a real offset; only the added problem tells them apart.
        problems.push_back(problem.what());
        return 0;
    }
}

} // namespace qel::tools
