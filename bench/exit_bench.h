// The end of a process that sent a metric to a broker that is down (its port
// closed): the whole process timed, from its start to its end, against the
// same program without the library. Nothing can be delivered, so the metric
// should go to the spool at once rather than after the exit's flush bound.
#ifndef QEL_BENCH_EXIT_BENCH_H
#define QEL_BENCH_EXIT_BENCH_H

namespace qel::bench {

void RegisterExitBenchmarks();

} // namespace qel::bench

#endif
