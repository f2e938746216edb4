// The MQTT benchmarks, against a mosquitto broker that each run starts on a
// free port of 127.0.0.1 and stops at its end:
//
//   mqtt/SendMetricsValueQos1   100,000 sends through "mqtt://...?qos=1",
//   mqtt/SendMetricsValueQos0   and ?qos=0, counted on arrival at a subscriber
//   mqtt/PahoBareLoopQos1       the same payloads from a plain Paho publisher,
//   mqtt/PahoBareLoopQos0       counted the same way (the floor): at QoS 1 it
//                               publishes from Paho's callbacks, at QoS 0 from
//                               a thread of its own
//   mqtt/PahoThreadLoopQos1     at QoS 1 from a thread of its own
//   mqtt/MosquittoBareLoopQos1  the same from a plain libmosquitto publisher,
//   mqtt/MosquittoBareLoopQos0  from a thread of its own
//   mqtt/HandOverBrokerDown     the time of each send with nothing listening
//   mqtt/HandOverBrokerUp       and with the broker up, delivering meanwhile
//   mqtt/CallerCostBrokerUp     the caller's time per send, in bursts of 5,000
//                               with the broker up and the buffer never full
//   mqtt/UdpSendTo              its peer: one loopback UDP sendto of the same
//                               bytes per send, in the same bursts
//   mqtt/IdleLibrary            the wakeups of the transport's threads, idle
//                               for 10 s after one metric (keepalive=60)
//   mqtt/IdleMosquittoBare      and of a bare libmosquitto client's loop thread
//   mqtt/PacedSendLibrary       the time of each send, 20,000 a second for
//                               20,000 sends, with the broker up (QoS 1)
//   mqtt/PacedMosquittoBare     and of each mosquitto_publish of a bare client
//
// The throughput runs report msgs_per_s (from the first send to the last
// arrival); the hand-over runs p50_us, p99_us and max_us; the caller-cost
// runs and their peer a time per send (the mean of a run's bursts); the
// idle runs wakeups_30s (the context switches seen, scaled to 30 s); the
// paced runs p50_us, p99_us and max_us.
#ifndef QEL_BENCH_MQTT_BENCH_H
#define QEL_BENCH_MQTT_BENCH_H

namespace qel::bench {

void RegisterMqttBenchmarks();

} // namespace qel::bench

#endif
