// The names and locks of a spool's segment files (in <destination>/log/):
//
//   <stem>.seg   records appended by one writing process
//   <stem>.pos   the checkpoint of the relay that sends them (checkpoint.h)
//
// where <stem> is "<nanoseconds>.<pid>.<16 hex digits>", so that names sort
// by when the segment was opened. Two locks on a segment tell its readers
// what they need to know, and end with the process that holds them, however
// it ends (open file description locks, which the kernel drops):
// - byte 0, held by the writer for as long as it may append: once it is
//   free the segment is final, and whatever is torn at its end stays so;
// - byte 1, held by the relay that sends from it: another relay passes it
//   over.
#ifndef QEL_PLATFORM_MESSAGING_SPOOL_SEGMENTFILES_H
#define QEL_PLATFORM_MESSAGING_SPOOL_SEGMENTFILES_H

#include <optional>
#include <string>

namespace qel::messaging {

inline constexpr const char* logFolderName = "log";
inline constexpr const char* segmentSuffix = ".seg";
inline constexpr const char* checkpointSuffix = ".pos";

// A new stem, unique across processes.
std::string NextSegmentStem();

// The stem of `name` when it ends in `suffix` and the rest is a stem
// (digits, dots and hex only); nothing otherwise.
std::optional<std::string> StemOf(const std::string& name, const char* suffix);

// Takes the writer's lock on the open segment `file`; false when another
// holds it. Throws std::runtime_error when locks are not supported there.
bool LockAsWriter(int file);
// True when no process holds the writer's lock of the open segment `file`.
// Only a look: a segment just made is unlocked until its writer locks it.
bool WriterIsGone(int file);
// For a reader: takes the writer's lock of the open segment `file` when no
// writer holds it, and keeps it while `file` stays open. True then, and the
// segment is final: a writer that had made it but not yet locked it fails
// to lock and writes elsewhere, so nothing is appended to it from here on.
// False while a writer holds it, or when that cannot be told.
bool SealAgainstWriters(int file);
// For a writer: takes the writer's lock of the segment `file` it has just
// made as `name` in the open folder `log`. False when a reader met it first
// and sealed it, or removed or set it aside meanwhile: nothing may be
// written to it then, and the writer makes another. Throws
// std::runtime_error when locks are not supported there.
bool LockNewSegment(int log, const std::string& name, int file);
// Takes the relay's lock; false when another relay holds it.
bool LockAsRelay(int file);
// True when a relay (another open file description) holds the relay's lock.
bool RelayHolds(int file);

} // namespace qel::messaging

#endif
