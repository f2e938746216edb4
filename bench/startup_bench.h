// Whole processes that start, send one metric to a file: spool and end,
// timed from just before they are spawned to their end, against the same
// program without the library:
//
//   startup/LibraryFileSend      vxmetrics_bench_startup_library, linked with
//                                libvxmetrics.so.1, one metric to file:
//   startup/BareFileWrite        vxmetrics_bench_startup_bare: the same bytes
//                                stored by hand, a C++ program
//   startup/BareFileWriteLibc    the same, linked with the C library alone
//   startup/LibraryMain          the library's program ending as soon as main
//   startup/BareMain, startup/BareMainLibc  is reached, and the bare ones
//
// Each iteration is one run of the program; they are spawned (posix_spawn:
// no copy of the benchmark's own memory) one after the other into a spool
// of their own.
#ifndef QEL_BENCH_STARTUP_BENCH_H
#define QEL_BENCH_STARTUP_BENCH_H

namespace qel::bench {

void RegisterStartupBenchmarks();

} // namespace qel::bench

#endif
