// The AMQP benchmarks, against a RabbitMQ cluster of three nodes on free ports
// of 127.0.0.1, started once for all of them at the first one that runs
// (about 15 s) and stopped when the binary ends. Each run has a quorum queue
// of its own, declared through node 0 and deleted afterwards:
//
//   amqp/RabbitBareLoop   100,000 persistent messages (the example metric's
//                         document) from a plain rabbitmq-c publisher to node
//                         0, with publisher confirms and at most 1,000
//                         unconfirmed at a time, timed from the first publish
//                         to the last confirm (the floor)
//   amqp/SendMetricsValue 100,000 sends through amqp:// to the same node
//   amqp/IdleLibrary      the wakeups of the transport's threads, idle for
//                         10 s after one metric (heartbeat=60)
//   amqp/IdleRabbitBare   and of a bare rabbitmq-c connection's thread,
//                         waiting for frames after one confirmed message
//
// The throughput runs report msgs_per_s; the idle runs wakeups_30s (the
// context switches seen, scaled to 30 s).
#ifndef QEL_BENCH_AMQP_BENCH_H
#define QEL_BENCH_AMQP_BENCH_H

namespace qel::bench {

void RegisterAmqpBenchmarks();

} // namespace qel::bench

#endif
