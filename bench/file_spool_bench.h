// The file spool's benchmarks:
//
//   file/SendMetricsValue/single   SendMetricsValue to "file:" from one thread,
//   file/SendMetricsValue/many     and from T = min(hardware threads - 1, 14)
//   file/HandWritten/single        the same bytes written by hand into the same
//   file/HandWritten/many          folders (openat O_EXCL in tmp/, write,
//                                  close, renameat into new/): the peer
//   file/FirstSendFull             the first send of a transport made afresh
//                                  from the url (as a new process makes it)
//                                  into a spool holding 100,000 waiting files
//   file/FirstSendEmpty            and into an empty spool
#ifndef QEL_BENCH_FILE_SPOOL_BENCH_H
#define QEL_BENCH_FILE_SPOOL_BENCH_H

namespace qel::bench {

void RegisterFileSpoolBenchmarks();

} // namespace qel::bench

#endif
