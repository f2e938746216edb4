// Whether standard error goes to the systemd journal: $JOURNAL_STREAM holds
// "DEVICE:INODE" of the stream the service manager connected, and standard
// error is still that stream (not redirected since).
#ifndef QEL_PLATFORM_SERVICE_JOURNALSTREAM_H
#define QEL_PLATFORM_SERVICE_JOURNALSTREAM_H

namespace qel::platform {

bool StandardErrorIsJournal();

} // namespace qel::platform

#endif
