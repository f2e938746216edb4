// The text path's benchmarks: checking and rendering a record whose data
// pairs hold long values, timed per UTF-16 unit of the record's texts.
//
//   text/CheckAndRender5Pairs   AssertValid and RenderMetricDocument of a
//   text/CheckAndRender50Pairs  record with 5 (50) pairs of 255-unit values
//   text/Check50Pairs           the check alone
//   text/Render50Pairs          the rendering alone
//
// Each reports text_units, the units of every text of the record (fields,
// keys and values) that the check reads and the renderer writes.
#ifndef QEL_BENCH_TEXT_BENCH_H
#define QEL_BENCH_TEXT_BENCH_H

namespace qel::bench {

void RegisterTextBenchmarks();

} // namespace qel::bench

#endif
