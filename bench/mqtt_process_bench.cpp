#include "mqtt_process_bench.h"

#include "example_metric.h"
#include "subscriber_process.h"
#include "timed_child.h"
#include "support/mosquitto_broker.h"
#include "support/temp_folder.h"

#include "metricdocument.h"
#include "textconversion.h"

#include <qel/messaging.h>
#include <qel/vxmetricsw.h>

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#if !defined(VXMETRICS_BENCH_SENDER) || !defined(VXMETRICS_BENCH_BUFFERING) || !defined(VXMETRICS_RELAY) || \
    !defined(VXMETRICS_BENCH_PEAK_MEMORY)
#error "VXMETRICS_BENCH_SENDER, VXMETRICS_BENCH_BUFFERING, VXMETRICS_BENCH_PEAK_MEMORY and VXMETRICS_RELAY must name the programs"
#endif

namespace qel::bench {

namespace {

const std::string metricsTopic = "QEL/MFG/BACKEND/METRICS/MSG";

// QoS 0 runs send 50,000; QoS 1 runs 200,000, for mosquitto_pub -l spends a
// near-fixed time at its exit that would flatter it at fewer.
constexpr std::size_t processMessages = 50000;
constexpr std::size_t processMessagesQos1 = 200000;
constexpr std::size_t relayMessages = 100000;
// The relay's peak resident size is read with this many waiting.
constexpr std::size_t relayMemoryMessages = 1000000;
// The buffered-memory run reads the resident size at these two counts.
constexpr std::size_t bufferedFirst = 10000;
constexpr std::size_t bufferedLast = 100000;

// Every wait is bounded, so that a stalled broker or program fails the run
// instead of hanging it.
constexpr std::chrono::seconds childTimeout{300};
constexpr std::chrono::seconds arrivalTimeout{30};

std::string LineDocument() { return platform::Utf16ToUtf8(RenderMetricDocument(LineRecord().GetFields(), exampleCount)); }

// The payload both sides send, or why it cannot serve.
std::string CheckedLineDocument()
{
    const std::string document = LineDocument();
    if (document.size() != lineDocumentBytes || document.find('\n') != std::string::npos) {
        throw std::runtime_error("the line metric's document is " + std::to_string(document.size()) +
                                 " bytes, or not one line: it must be " + std::to_string(lineDocumentBytes) +
                                 " bytes on one line");
    }
    return document;
}

// mosquitto_pub as found on PATH.
std::string MosquittoPub()
{
    const char* path = std::getenv("PATH");
    std::string folders = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t begin = 0;
    while (begin <= folders.size()) {
        const std::size_t end = std::min(folders.find(':', begin), folders.size());
        const std::string candidate = folders.substr(begin, end - begin) + "/mosquitto_pub";
        if (end > begin && access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        begin = end + 1;
    }
    throw std::runtime_error("mosquitto_pub is not on PATH (Debian package mosquitto-clients)");
}

// mosquitto_pub -l (2.0.11, Debian 12) ends at the first acknowledgement
// whose message id equals its last message's, once it has read all its
// input: past 65,535 lines the ids wrap, and it ends early, exit status 0,
// with most lines never sent (of 200,000 it sent 68,934 here). So it is given
// at most this many lines a run, and more lines are several runs, one after
// the other, timed together.
constexpr std::size_t mosquittoPubLines = 50000;

// `count` copies of `payload`, one a line, as mosquitto_pub -l reads them.
std::string WriteLines(const std::string& folder, const std::string& name, const std::string& payload,
                       std::size_t count)
{
    const std::string path = folder + "/" + name;
    std::string lines;
    lines.reserve(count * (payload.size() + 1));
    for (std::size_t line = 0; line < count; ++line) {
        lines += payload;
        lines += '\n';
    }
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << lines;
    if (!file.flush()) {
        throw std::runtime_error("cannot write " + path);
    }
    return path;
}

// `count` sends of the line metric stored in a file: spool at `folder`.
void FillSpool(const std::string& folder, std::size_t count)
{
    messaging::UseTransport("file:" + folder + "?max_files=100000000&max_bytes=100000000000");
    const CVXMetricsw metric = LineMetric();
    bool stored = true;
    for (std::size_t sent = 0; sent < count && stored; ++sent) {
        stored = metric.SendMetricsValue().succeeded;
    }
    stored = stored && messaging::Flush(std::chrono::seconds(30));
    messaging::UseTransport("memory:");
    if (!stored) {
        throw std::runtime_error("cannot fill the spool at " + folder);
    }
}

enum class Side { library, mosquittoPub, relay };

// What the relay says at its end: "relayed N, left N, ...". N of "relayed",
// or -1 if the line is not there.
long long RelayedCount(const std::string& output)
{
    const std::size_t at = output.rfind("relayed ");
    if (at == std::string::npos) {
        return -1;
    }
    try {
        return std::stoll(output.substr(at + 8));
    } catch (const std::exception&) {
        return -1;
    }
}

// One whole-process run of `side`: `count` messages at `qos` to a broker of
// its own, counted by a subscriber when `subscribed`; the time is the
// process's. Without a subscriber the process's own verdict says that every
// message was taken: exit status 0 (the sender waits until the broker has
// acknowledged each, mosquitto_pub as well), and the relay's count.
void BenchProcess(benchmark::State& state, Side side, int qos, std::size_t count, bool subscribed)
{
    for (auto _ : state) {
        try {
            const std::string payload = CheckedLineDocument();
            testing::CMosquittoBroker broker;
            broker.Start();
            const testing::CTempFolder scratch;
            const std::string port = std::to_string(broker.Port());
            const std::string qosText = std::to_string(qos);
            std::vector<std::string> arguments;
            std::vector<std::string> inputs{""};
            switch (side) {
            case Side::library:
                // The buffer takes every send; the spool is a scratch one,
                // which the run, ending with all delivered, does not use.
                arguments = {VXMETRICS_BENCH_SENDER,
                             "mqtt://127.0.0.1:" + port + "?qos=" + qosText + "&max_buffered=" +
                                 std::to_string(count) + "&spool=" + scratch.path + "/spool",
                             std::to_string(count)};
                break;
            case Side::mosquittoPub:
                inputs.clear();
                for (std::size_t written = 0; written < count; written += mosquittoPubLines) {
                    inputs.push_back(WriteLines(scratch.path, "lines-" + std::to_string(inputs.size()), payload,
                                                std::min(mosquittoPubLines, count - written)));
                }
                arguments = {MosquittoPub(), "-h", "127.0.0.1", "-p", port, "-t", metricsTopic, "-q", qosText, "-l"};
                break;
            case Side::relay:
                FillSpool(scratch.path + "/spool", count);
                arguments = {VXMETRICS_RELAY, "--spool", scratch.path + "/spool", "--to",
                             "mqtt://127.0.0.1:" + port + "?qos=" + qosText, "--once"};
                break;
            }
            // The broker queues up to 1,000,000 messages for a subscriber
            // (tests/mqtt/mosquitto.conf.in), so that one that falls behind
            // loses none.
            std::optional<CSubscriberProcess> counter;
            if (subscribed) {
                counter.emplace(broker.PahoUri(), metricsTopic, qos, payload);
                counter->Expect(count);
            }

            CChildRun run;
            for (const std::string& input : inputs) {
                const CChildRun part = RunTimedChild(arguments, input, scratch.path, childTimeout);
                if (&input == &inputs.front()) {
                    run.started = part.started;
                }
                run.status = part.status;
                run.output = part.output;
                run.seconds += part.seconds;
                run.cpuSeconds += part.cpuSeconds;
                if (part.status != 0) {
                    break;
                }
            }
            if (run.status != 0) {
                state.SkipWithError((arguments.front() + " ended with status " + std::to_string(run.status) + ": " +
                                     run.output)
                                        .c_str());
                break;
            }
            if (side == Side::relay && RelayedCount(run.output) != static_cast<long long>(count)) {
                state.SkipWithError(("the relay did not relay every message: " + run.output).c_str());
                break;
            }
            if (counter && !counter->WaitForAll(arrivalTimeout)) {
                std::string arrived = "not all";
                try {
                    arrived = "only " + std::to_string(counter->Arrived());
                } catch (const std::exception&) {
                    // The subscriber is gone: say what is known.
                }
                state.SkipWithError((arrived + " of " + std::to_string(count) + " messages arrived").c_str());
                break;
            }
            if (counter && counter->Mismatched() != 0) {
                state.SkipWithError("a message arrived that is not the payload sent");
                break;
            }
            state.SetIterationTime(run.seconds);
            state.counters["msgs_per_s"] = static_cast<double>(count) / run.seconds;
            state.counters["messages"] = static_cast<double>(count);
            state.counters["payload_bytes"] = static_cast<double>(payload.size());
            // The process's processor time (user and system) per message.
            state.counters["cpu_us_per_msg"] = run.cpuSeconds * 1e6 / static_cast<double>(count);
            if (counter) {
                // When the last message arrived, from the process's start:
                // how much of the process's time came after the delivery.
                state.counters["last_arrival_ms"] =
                    std::chrono::duration<double, std::milli>(counter->CompletedAt() - run.started).count();
            }
        } catch (const std::exception& failure) {
            state.SkipWithError(failure.what());
            break;
        }
    }
}

// The relay's peak resident size while it delivers a spool of
// relayMemoryMessages (filled off the clock) with --once to a broker with no
// subscriber, read by vxmetrics_bench_peak_memory, which starts it.
void BenchRelayMemory(benchmark::State& state)
{
    for (auto _ : state) {
        try {
            testing::CMosquittoBroker broker;
            broker.Start();
            const testing::CTempFolder scratch;
            FillSpool(scratch.path + "/spool", relayMemoryMessages);
            const std::vector<std::string> arguments = {
                VXMETRICS_BENCH_PEAK_MEMORY, VXMETRICS_RELAY, "--spool", scratch.path + "/spool", "--to",
                "mqtt://127.0.0.1:" + std::to_string(broker.Port()) + "?qos=1", "--once"};
            const CChildRun run = RunTimedChild(arguments, "", scratch.path, childTimeout);
            const std::size_t line = run.output.rfind("peak_rss_bytes ");
            if (run.status != 0 || line == std::string::npos ||
                RelayedCount(run.output) != static_cast<long long>(relayMemoryMessages)) {
                state.SkipWithError(("the relay ended with status " + std::to_string(run.status) + ": " + run.output)
                                        .c_str());
                break;
            }
            state.SetIterationTime(run.seconds);
            state.counters["peak_rss_bytes"] = std::stod(run.output.substr(line + 15));
            state.counters["msgs_per_s"] = static_cast<double>(relayMemoryMessages) / run.seconds;
            state.counters["cpu_us_per_msg"] = run.cpuSeconds * 1e6 / static_cast<double>(relayMemoryMessages);
        } catch (const std::exception& failure) {
            state.SkipWithError(failure.what());
            break;
        }
    }
}

// The resident size's growth per buffered message, in a process of its own
// that sends with nothing listening on the port.
void BenchBufferedMemory(benchmark::State& state)
{
    for (auto _ : state) {
        try {
            const std::string payload = CheckedLineDocument();
            const testing::CTempFolder scratch;
            const std::string url = "mqtt://127.0.0.1:" + std::to_string(testing::FreeLoopbackPort()) +
                                    "?qos=1&max_buffered=" + std::to_string(2 * bufferedLast) + "&spool=" +
                                    scratch.path + "/spool";
            const CChildRun run = RunTimedChild({VXMETRICS_BENCH_BUFFERING, url, std::to_string(bufferedFirst),
                                                 std::to_string(bufferedLast)},
                                                "", scratch.path, childTimeout);
            const std::size_t line = run.output.find("rss ");
            if (run.status != 0 || line == std::string::npos) {
                state.SkipWithError(("the buffering program ended with status " + std::to_string(run.status) + ": " +
                                     run.output)
                                        .c_str());
                break;
            }
            const std::size_t space = run.output.find(' ', line + 4);
            const double atFirst = std::stod(run.output.substr(line + 4, space - line - 4));
            const double atLast = std::stod(run.output.substr(space + 1));
            state.SetIterationTime(run.seconds);
            state.counters["bytes_per_msg"] = (atLast - atFirst) / static_cast<double>(bufferedLast - bufferedFirst);
            state.counters["payload_bytes"] = static_cast<double>(payload.size());
        } catch (const std::exception& failure) {
            state.SkipWithError(failure.what());
            break;
        }
    }
}

} // namespace

void RegisterMqttProcessBenchmarks()
{
    // One iteration is one whole run; each repetition starts its own broker.
    // The runs of 100,000 and 200,000 messages take some seconds each (and
    // the relay's spool is filled before each): three repetitions of them.
    const auto processRun = [](const std::string& name, Side side, int qos, std::size_t count, bool subscribed,
                               int repetitions) {
        benchmark::internal::Benchmark* run =
            benchmark::RegisterBenchmark(name.c_str(), BenchProcess, side, qos, count, subscribed);
        run->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
        if (repetitions > 0) {
            run->Repetitions(repetitions);
        }
    };
    // 0: as many as the command line asks for.
    processRun("mqtt/ProcessLibraryQos0", Side::library, 0, processMessages, true, 0);
    processRun("mqtt/ProcessMosquittoPubQos0", Side::mosquittoPub, 0, processMessages, true, 0);
    constexpr int longRepetitions = 3;
    for (const bool subscribed : {true, false}) {
        const std::string suffix = subscribed ? "" : "NoSubscriber";
        processRun("mqtt/ProcessLibraryQos1" + suffix, Side::library, 1, processMessagesQos1, subscribed,
                   longRepetitions);
        processRun("mqtt/ProcessMosquittoPubQos1" + suffix, Side::mosquittoPub, 1, processMessagesQos1, subscribed,
                   longRepetitions);
        processRun("mqtt/ProcessRelayOnce" + suffix, Side::relay, 1, relayMessages, subscribed, longRepetitions);
        processRun("mqtt/ProcessMosquittoPubRelay" + suffix, Side::mosquittoPub, 1, relayMessages, subscribed,
                   longRepetitions);
    }
    // Filling 1,000,000 messages and relaying them takes some seconds even
    // at the disk's speed: one repetition.
    benchmark::RegisterBenchmark("mqtt/RelayMemory", BenchRelayMemory)
        ->Iterations(1)
        ->Repetitions(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("mqtt/BufferedMemory", BenchBufferedMemory)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
}

} // namespace qel::bench
