// The file spool's benchmarks, each against the file system's own floor:
//
//   file/SendMetricsValue/single       SendMetricsValue to "file:" from one thread,
//   file/SendMetricsValue/many         and from T = min(hardware threads - 1, 14)
//   file/BareAppend/single             the same document's bytes, one write() each
//   file/BareAppend/many               to one file opened O_APPEND, from 1 and T
//                                      threads: the floor of a store
//   file/SendMetricsValueFsync/single  the same sends with fsync=1,
//   file/SendMetricsValueFsync/many    from 1 and T threads
//   file/BareFdatasync/single          one write() and one fdatasync() per message
//   file/GroupCommit/many              T threads appending, one fdatasync per
//                                      batch: whoever finds no sync under way
//                                      syncs for everything written so far,
//                                      the others wait for it (the floor of a
//                                      durable store from many threads)
//   file/HandWritten/single            one file per message, by hand (openat
//   file/HandWritten/many              O_EXCL in tmp/, write, close, renameat
//                                      into new/), as the spool once stored:
//                                      for information
//   file/FirstSendFull                 the first send of a transport made afresh
//                                      from the url (as a new process makes it)
//                                      into a spool holding 1,000,000 waiting
//                                      messages, stored through the library
//                                      once per run
//   file/FirstSendEmpty                and into an empty spool
#ifndef QEL_BENCH_FILE_SPOOL_BENCH_H
#define QEL_BENCH_FILE_SPOOL_BENCH_H

namespace qel::bench {

void RegisterFileSpoolBenchmarks();

} // namespace qel::bench

#endif
