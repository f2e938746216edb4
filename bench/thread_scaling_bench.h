// Sends to "memory:" from many threads at once, against one thread:
//
//   scaling/SendsOneThread    one sending thread
//   scaling/SendsManyThreads  T sending threads, T = hardware threads less
//                             one, at most 14, at least 2
//
// Each thread sends its own metrics object, round after round; the store is
// drained between rounds. Both report sends_per_s (what every thread sent in
// a window of wall-clock time that opens once all of them send, over its
// length) and sender_threads (T).
#ifndef QEL_BENCH_THREAD_SCALING_BENCH_H
#define QEL_BENCH_THREAD_SCALING_BENCH_H

namespace qel::bench {

void RegisterThreadScalingBenchmarks();

} // namespace qel::bench

#endif
