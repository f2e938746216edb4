// The MQTT benchmarks that put whole processes against each other: the
// library in a small program of its own, and the relay tool, against
// mosquitto_pub (package mosquitto-clients), the client users already have.
// Each run starts a mosquitto broker on a free port of 127.0.0.1, and most a
// counting subscriber; every message must arrive, as published, or the run
// fails. A run named ...NoSubscriber has none: the process's own verdict
// (exit status 0 once the broker acknowledged every message; the relay's
// count) says that all were taken.
//
//   mqtt/ProcessLibraryQos0             vxmetrics_bench_sender (sender_main.cpp):
//   mqtt/ProcessLibraryQos1[NoSubscriber]  50,000 sends at QoS 0, 200,000 at
//                                       QoS 1, through "mqtt://...?qos=N"; ends
//                                       once all are delivered
//   mqtt/ProcessMosquittoPubQos0        mosquitto_pub -q N -l publishing the same
//   mqtt/ProcessMosquittoPubQos1[NoSubscriber]  documents, one a line, from a file
//   mqtt/ProcessRelayOnce[NoSubscriber] vxmetrics-relay --once of 100,000 messages
//                                       stored beforehand (off the clock) through
//                                       a file: spool
//   mqtt/ProcessMosquittoPubRelay[NoSubscriber]  mosquitto_pub -q 1 -l of the same
//                                       100,000
//                                       (mosquitto_pub -l takes at most 50,000 lines
//                                       a run: past 65,535 it ends early; more are
//                                       runs one after the other, timed together)
//   mqtt/RelayMemory                    the peak resident size (peak_rss_bytes) of
//                                       vxmetrics-relay --once delivering 1,000,000
//                                       waiting messages, no subscriber
//   mqtt/BufferedMemory                 the growth of the resident size of a process
//                                       (buffering_main.cpp) from 10,000 to 100,000
//                                       messages buffered with nothing listening,
//                                       per message (bytes_per_msg), and the
//                                       payload's size (payload_bytes)
//
// The process runs are timed from just before the fork to the end of the
// process, and report msgs_per_s on that time, cpu_us_per_msg (the process's
// user and system time per message, from wait4), and with a subscriber
// last_arrival_ms: when the last message arrived, from the start (what came
// after it is the process's ending). Their payload is the 714-byte line
// metric of example_metric.h.
#ifndef QEL_BENCH_MQTT_PROCESS_BENCH_H
#define QEL_BENCH_MQTT_PROCESS_BENCH_H

namespace qel::bench {

void RegisterMqttProcessBenchmarks();

} // namespace qel::bench

#endif
