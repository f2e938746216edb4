/*
 * Walks the entries of a log folder and sums what its segments still hold past their checkpoints.
 * MeasureLog opens each segment read-only, reads the checkpoint beside it and hands both to
 * MeasureSegment; trouble with one segment becomes a line in `problems` and the walk goes on.
 * SegmentOpeningTime turns a segment's name into the time that the oldest figure is built from.
 */
#include "messaging/spool/logmeasure.h"

#include "messaging/spool/checkpoint.h"
#include "messaging/spool/segmentfiles.h"
#include "messaging/spool/segmentreader.h"

#include <unistd.h>

#include <stdexcept>

namespace qel::messaging {

// The digits before the first dot are seconds followed by nine digits of nanoseconds, so all but
// the last nine are read: "1700000000123456789.42.ab" gives 1700000000. Nine characters or fewer
// before the dot leave no seconds, and give nothing.
std::optional<std::time_t> SegmentOpeningTime(const std::string& stem)
{
    const std::size_t dot = stem.find('.');
    if (dot == std::string::npos || dot <= 9) {
        return std::nullopt;
    }
    std::time_t seconds = 0;
    for (std::size_t i = 0; i + 9 < dot; ++i) {
        if (stem[i] < '0' || stem[i] > '9') {
            return std::nullopt;
        }
        seconds = seconds * 10 + (stem[i] - '0');
    }
    return seconds;
}

CLogFigures MeasureLog(int folder, const std::vector<CFolderEntry>& entries, const std::string& shown,
                       std::vector<std::string>& problems)
{
    CLogFigures figures;
    for (const CFolderEntry& entry : entries) {
        const std::optional<std::string> stem = StemOf(entry.name, segmentSuffix);
        if (!stem) {
            continue; // checkpoints, and what the relay sets aside
        }
        const std::string path = shown + "/" + entry.name;
        try {
            const CSegmentOpening opening = OpenSegment(folder, entry.name, false, path);
            if (opening.state == CSegmentOpening::CState::refused) {
                problems.push_back(path + ": " + opening.reason);
                continue;
            }
            if (opening.state != CSegmentOpening::CState::opened) {
                continue;
            }
            // Stays 0 when the checkpoint cannot be read: the segment is then counted from its
            // start, and the problem is named.
            std::uint64_t done = 0;
            try {
                CCheckpoint checkpoint(folder, *stem + checkpointSuffix, false, shown + "/" + *stem + checkpointSuffix);
                done = checkpoint.Read().offset;
            } catch (const std::runtime_error& problem) {
                problems.push_back(problem.what());
            }
            const CSegmentMeasure measure =
                MeasureSegment(opening.file, done, static_cast<std::uint64_t>(opening.info.st_size));
            close(opening.file);
            // A segment done to its end adds nothing, so its age cannot become the oldest.
            if (measure.records == 0) {
                continue;
            }
            figures.records += measure.records;
            figures.bytes += measure.bytes;
            ++figures.segments;
            const std::optional<std::time_t> opened = SegmentOpeningTime(*stem);
            if (opened && (!figures.oldest || *opened < *figures.oldest)) {
                figures.oldest = opened;
            }
        } catch (const std::runtime_error& problem) {
            problems.push_back(problem.what());
        }
    }
    return figures;
}

} // namespace qel::messaging
