// The MQTT benchmarks that put whole processes against each other: the
// library in a small program of its own, and the relay tool, against
// mosquitto_pub (package mosquitto-clients), the client users already have.
// Each run starts a mosquitto broker on a free port of 127.0.0.1 and a
// counting subscriber; every message must arrive, as published, or the run
// fails.
//
//   mqtt/ProcessLibraryQos1       vxmetrics_bench_sender (sender_main.cpp):
//   mqtt/ProcessLibraryQos0       50,000 sends through "mqtt://...?qos=N", ends
//                                 once all are delivered
//   mqtt/ProcessMosquittoPubQos1  mosquitto_pub -q N -l publishing the same
//   mqtt/ProcessMosquittoPubQos0  50,000 documents, one a line, from a file
//   mqtt/ProcessRelayOnce         vxmetrics-relay --once of 20,000 files written
//                                 beforehand (off the clock) into a file: spool
//   mqtt/ProcessMosquittoPubRelay mosquitto_pub -q 1 -l of the same 20,000
//   mqtt/BufferedMemory           the growth of the resident size of a process
//                                 (buffering_main.cpp) from 10,000 to 100,000
//                                 messages buffered with nothing listening,
//                                 per message (bytes_per_msg), and the
//                                 payload's size (payload_bytes)
//
// The process runs are timed from just before the fork to the end of the
// process, and report msgs_per_s on that time, and last_arrival_ms: when the
// last message arrived, from the start (what came after it is the process's
// ending). Their payload is the 714-byte line metric of example_metric.h.
#ifndef QEL_BENCH_MQTT_PROCESS_BENCH_H
#define QEL_BENCH_MQTT_PROCESS_BENCH_H

namespace qel::bench {

void RegisterMqttProcessBenchmarks();

} // namespace qel::bench

#endif
