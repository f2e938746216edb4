// How long a metric sent to "file:" takes to reach a subscriber through a
// relay that follows the spool, as a relay run as a service does:
//
//   relay/SendToPublishLatency  vxmetrics-relay (no --once, its default
//                               options) following a scratch spool, to a
//                               local mosquitto at QoS 1; this process sends
//                               100 metrics a second for 3 s through
//                               "file:", and a subscriber in this process
//                               notes when each arrives
//
// Reports p50_us, p99_us and max_us: from just before each SendMetricsValue
// to its arrival at the subscriber, on the same clock. Before the timed
// sends, one metric goes through, so that the relay and its connection are
// up.
#ifndef QEL_BENCH_RELAY_LATENCY_BENCH_H
#define QEL_BENCH_RELAY_LATENCY_BENCH_H

namespace qel::bench {

void RegisterRelayLatencyBenchmarks();

} // namespace qel::bench

#endif
