// Sends to "memory:" from many threads at once, against one thread:
//
//   scaling/SendsOneThread    one sending thread
//   scaling/SendsManyThreads  T sending threads, T = hardware threads less
//                             one, at most 14, at least 2
//
// Each thread sends its own metrics object. Both report sends_per_s (every
// thread's sends over the wall-clock time from the start of a round to the
// last thread's finish) and sender_threads (T).
#ifndef QEL_BENCH_THREAD_SCALING_BENCH_H
#define QEL_BENCH_THREAD_SCALING_BENCH_H

namespace qel::bench {

void RegisterThreadScalingBenchmarks();

} // namespace qel::bench

#endif
