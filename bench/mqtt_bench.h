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
//
// The throughput runs report msgs_per_s (from the first send to the last
// arrival); the hand-over runs p50_us, p99_us and max_us; the caller-cost
// runs and their peer a time per send (the mean of a run's bursts).
#ifndef QEL_BENCH_MQTT_BENCH_H
#define QEL_BENCH_MQTT_BENCH_H

namespace qel::bench {

void RegisterMqttBenchmarks();

} // namespace qel::bench

#endif
