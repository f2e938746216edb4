// The library's benchmarks. Every figure that a goal is set for comes from
// here; scripts/bench runs them and puts each against its goal.
//
//   render/RenderMetricDocument  the library's renderer, example record
//   render/xmlTextWriter         the same bytes written with libxml2 (peer)
//   render/CopyFinishedDocument  copying the finished document (floor)
//   send/SendMetricsValue        a complete object sent to "memory:"
//   send/SendMetricsStatic       CVXMetricsw::SendMetrics to "memory:"
//   send/ObjectFillAndSend       the example filled through the object's setters
//                                from UTF-16 literals and sent (peer)
//   send/ObjectConstructAndSend  the same, its fields given to a constructor
//   send/BuilderFillAndSend      the same through qel/metric.h, from UTF-8
//   send/FileSpool, send/FileSpoolFsync  sends to a file spool
//   file/...                     the file spool against the file system
//                                (file_spool_bench.h)
//   text/...                     checking and rendering long texts (text_bench.h)
//   scaling/...                  sends from many threads against one
//                                (thread_scaling_bench.h)
//   mqtt/...                     sends to a local mosquitto, against bare
//                                Paho and libmosquitto publishers
//                                (mqtt_bench.h), and whole processes against
//                                mosquitto_pub (mqtt_process_bench.h)
//   relay/...                    a metric sent to file: until it reaches a
//                                subscriber through a following relay
//                                (relay_latency_bench.h)
//   startup/...                  a process that sends one metric to file:,
//                                against the same without the library
//                                (startup_bench.h)
//
// The render/ and send/ benchmarks report allocs_per_op: heap allocations per
// operation, as counted by the replaced global operator new (and, for the
// libxml2 peer, its allocator).
#include "allocation_counter.h"
#include "amqp_bench.h"
#include "example_metric.h"
#include "exit_bench.h"
#include "file_spool_bench.h"
#include "libxml2_renderer.h"
#include "mqtt_bench.h"
#include "mqtt_process_bench.h"
#include "relay_latency_bench.h"
#include "startup_bench.h"
#include "text_bench.h"
#include "thread_scaling_bench.h"

#include "metricdocument.h"
#include "textconversion.h"
#include "vxmetricswimpl.h"

#include <qel/messaging.h>
#include <qel/metric.h>
#include <qel/vxmetricsw.h>

#include <benchmark/benchmark.h>
#include <libxml/parser.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

namespace qel::bench {

namespace {

const std::u16string metricsDestination = u"QEL/MFG/BACKEND/METRICS/MSG";

// Sends are drained from the memory store after this many, off the clock, so
// the store neither grows without bound nor is emptied on the clock. Kept small on purpose: with 1024 a drain frees some 1.5 MB, malloc
// hands it back to the kernel, and the next batch is timed re-faulting those
// pages (150 times as many page faults) rather than sending. What the store
// allocates to take sends after a drain stays in the count.
constexpr std::int64_t sendsPerDrain = 64;

// Counts the allocations of a benchmark's timed region.
class CAllocationTally {
public:
    CAllocationTally() : start(AllocationCount()) {}

    // What happens between Exclude() and Include() is not counted.
    void Exclude() { excludedFrom = AllocationCount(); }
    void Include() { excluded += AllocationCount() - excludedFrom; }

    void Report(benchmark::State& state) const
    {
        const std::uint64_t counted = AllocationCount() - start - excluded;
        state.counters["allocs_per_op"] =
            benchmark::Counter(static_cast<double>(counted), benchmark::Counter::kAvgIterations);
    }

private:
    std::uint64_t start;
    std::uint64_t excluded = 0;
    std::uint64_t excludedFrom = 0;
};

void SetDocumentBytes(benchmark::State& state, std::size_t bytes)
{
    state.counters["document_bytes"] = static_cast<double>(bytes);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}

void BenchRenderMetricDocument(benchmark::State& state)
{
    const CVXMetricswImpl record = ExampleRecord();
    std::size_t bytes = 0;
    const CAllocationTally tally;
    for (auto _ : state) {
        const std::u16string document = RenderMetricDocument(record.GetFields(), exampleCount);
        benchmark::DoNotOptimize(document.data());
        bytes = document.size() * sizeof(char16_t);
    }
    tally.Report(state);
    SetDocumentBytes(state, bytes);
}

void BenchXmlTextWriter(benchmark::State& state)
{
    const CLibXml2Renderer renderer(ExampleRecord().GetFields());
    std::size_t bytes = 0;
    const CAllocationTally tally;
    for (auto _ : state) {
        const CXmlBufferOwner document = renderer.Render(exampleCount);
        benchmark::DoNotOptimize(xmlBufferContent(document.get()));
        bytes = static_cast<std::size_t>(xmlBufferLength(document.get()));
    }
    tally.Report(state);
    SetDocumentBytes(state, bytes);
}

void BenchCopyFinishedDocument(benchmark::State& state)
{
    const std::u16string document = RenderMetricDocument(ExampleRecord().GetFields(), exampleCount);
    std::u16string copy;
    copy.reserve(document.size());
    const CAllocationTally tally;
    for (auto _ : state) {
        benchmark::DoNotOptimize(document.data());
        copy.assign(document);
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    tally.Report(state);
    SetDocumentBytes(state, document.size() * sizeof(char16_t));
}

// Runs `send` once per iteration, failing the benchmark on the first send
// that does not succeed, and drains the memory store after every
// sendsPerDrain sends, off the clock. Timed by hand, a clock reading per
// batch, not by pausing the benchmark's clock: pausing and resuming read the
// process's CPU time, a system call that would add some 20 ns to each send.
// The last send of a batch is given the batch's time, the others none.
template <typename Send>
void RunSends(benchmark::State& state, Send&& send)
{
    using Clock = std::chrono::steady_clock;
    messaging::TakeSentMessages();
    std::int64_t pending = 0;
    CAllocationTally tally;
    Clock::time_point batchStart = Clock::now();
    for (auto _ : state) {
        if (!send().succeeded) {
            state.SkipWithError("a send failed");
            break;
        }
        if (++pending < sendsPerDrain) {
            state.SetIterationTime(0.0);
            continue;
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - batchStart).count());
        tally.Exclude();
        messaging::TakeSentMessages();
        pending = 0;
        tally.Include();
        batchStart = Clock::now();
    }
    tally.Report(state);
    messaging::TakeSentMessages();
}

void BenchSendMetricsValue(benchmark::State& state)
{
    const CVXMetricsw metric = ExampleMetric();
    RunSends(state, [&] { return metric.SendMetricsValue(); });
}

// The same metric with no date-time of its own: each document reads the
// local clock.
void BenchSendMetricsValueClockDateTime(benchmark::State& state)
{
    CVXMetricsw metric = ExampleMetric();
    metric.SetDateTime(u"");
    RunSends(state, [&] { return metric.SendMetricsValue(); });
}

void BenchSendMetricsStatic(benchmark::State& state)
{
    const std::u16string system = exampleSystem;
    const std::u16string instance = exampleInstance;
    const std::u16string context = exampleContext;
    const std::u16string groupContact = exampleGroupContact;
    RunSends(state, [&] {
        return CVXMetricsw::SendMetrics(exampleDomain, system, instance, context, groupContact, exampleCount, false);
    });
}

// The example metric filled from scratch and sent, each send: through the
// object's setters from UTF-16 literals, the calls the builder makes; through
// a constructor; and through the builder from the same texts in UTF-8, one
// conversion each.
void AddExamplePairs(CVXMetricsw& metric)
{
    metric.AddDataPair(u"ATTR_1", u"eu-west-1");
    metric.AddDataPair(u"ATTR_2", u"primary");
    metric.AddDataPair(u"TABLE", u"order_lines");
    metric.AddDataPair(u"SCHEMA", u"sales");
    metric.AddDataPair(u"QUERY", u"nightly rollup & archive");
}

void BenchObjectFillAndSend(benchmark::State& state)
{
    RunSends(state, [] {
        CVXMetricsw metric(false);
        metric.SetDomain(exampleDomain);
        metric.SetSystem(exampleSystem);
        metric.SetInstance(exampleInstance);
        metric.SetContext(exampleContext);
        metric.SetGroupContact(exampleGroupContact);
        metric.SetDateTime(exampleDateTime);
        AddExamplePairs(metric);
        metric.SetCountValue(exampleCount);
        return metric.SendMetricsValue();
    });
}

void BenchObjectConstructAndSend(benchmark::State& state)
{
    RunSends(state, [] {
        CVXMetricsw metric(exampleDomain, exampleSystem, exampleInstance, exampleContext, exampleGroupContact,
                           exampleCount, exampleDateTime, false);
        AddExamplePairs(metric);
        return metric.SendMetricsValue();
    });
}

void BenchBuilderFillAndSend(benchmark::State& state)
{
    RunSends(state, [] {
        return Metric(exampleDomain)
            .System("orders")
            .Instance("db1")
            .Context("rows")
            .GroupContact("dba")
            .DateTime("01/02/2006 03:04:05:060")
            .Pair("ATTR_1", "eu-west-1")
            .Pair("ATTR_2", "primary")
            .Pair("TABLE", "order_lines")
            .Pair("SCHEMA", "sales")
            .Pair("QUERY", "nightly rollup & archive")
            .SendValue(exampleCount);
    });
    state.counters["texts"] = 15; // system, instance, context, group contact, date-time, 5 keys, 5 values
}

// Sends to a file spool in a scratch folder, emptied off the clock now and
// then so that the folder stays small; the memory transport is back in use
// afterwards.
void BenchSendToFileSpool(benchmark::State& state, bool fsync)
{
    char pattern[] = "/tmp/vxmetrics-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        state.SkipWithError("cannot make a scratch folder");
        return;
    }
    const std::filesystem::path folder = pattern;
    messaging::UseTransport("file:" + folder.string() + "?max_files=100000000&max_bytes=100000000000" +
                            (fsync ? "&fsync=1" : ""));
    const CVXMetricsw metric = ExampleMetric();
    std::int64_t sent = 0;
    for (auto _ : state) {
        if (!metric.SendMetricsValue().succeeded) {
            state.SkipWithError("a send to the file spool failed");
            break;
        }
        if (++sent % 1000 == 0) {
            state.PauseTiming();
            std::filesystem::remove_all(folder / "QEL");
            state.ResumeTiming();
        }
    }
    messaging::UseTransport("memory:");
    std::filesystem::remove_all(folder);
}

void BenchSendToFileSpoolNoFsync(benchmark::State& state) { BenchSendToFileSpool(state, false); }
void BenchSendToFileSpoolFsync(benchmark::State& state) { BenchSendToFileSpool(state, true); }

// Stops the run before any figure is taken if the peer does not write the
// very document the library writes, or a send does not arrive as rendered.
bool CheckPreconditions()
{
    bool good = true;
    const std::string ours = platform::Utf16ToUtf8(RenderMetricDocument(ExampleRecord().GetFields(), exampleCount));
    const std::string peer = CLibXml2Renderer(ExampleRecord().GetFields()).RenderText(exampleCount);
    if (ours != peer) {
        std::fprintf(stderr,
                     "vxmetrics_bench: the libxml2 writer's document differs from the library's\n"
                     "  library (%zu bytes): %s\n  libxml2 (%zu bytes): %s\n",
                     ours.size(), ours.c_str(), peer.size(), peer.c_str());
        good = false;
    }

    messaging::UseTransport("memory:");
    messaging::TakeSentMessages();
    const SendMetricsResultw result = ExampleMetric().SendMetricsValue();
    const std::vector<messaging::SentMessage> sent = messaging::TakeSentMessages();
    if (!result.succeeded || sent.size() != 1 || sent[0].destination != metricsDestination ||
        platform::Utf16ToUtf8(sent[0].contents) != ours) {
        std::fprintf(stderr, "vxmetrics_bench: a send to \"memory:\" did not hand over the rendered document (%s)\n",
                     platform::Utf16ToUtf8(result.errorMessage).c_str());
        good = false;
    }
    const SendMetricsResultw oneShot = CVXMetricsw::SendMetrics(exampleDomain, exampleSystem, exampleInstance,
                                                                exampleContext, exampleGroupContact, exampleCount, false);
    if (!oneShot.succeeded || messaging::TakeSentMessages().size() != 1) {
        std::fprintf(stderr, "vxmetrics_bench: the one-shot send to \"memory:\" failed (%s)\n",
                     platform::Utf16ToUtf8(oneShot.errorMessage).c_str());
        good = false;
    }
    if (good) {
        std::fprintf(stderr, "vxmetrics_bench: libxml2 writes the library's document byte for byte (%zu bytes UTF-8)\n",
                     ours.size());
    }
    return good;
}

} // namespace

} // namespace qel::bench

int main(int argc, char** argv)
{
    using namespace qel::bench;
    // Before libxml2 does anything, so that each of its allocations is counted.
    CountLibXml2Allocations();
    LIBXML_TEST_VERSION
    xmlInitParser();

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 2;
    }
    try {
        if (!CheckPreconditions()) {
            return 1;
        }
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "vxmetrics_bench: %s\n", failure.what());
        return 1;
    }

    benchmark::RegisterBenchmark("render/RenderMetricDocument", BenchRenderMetricDocument);
    benchmark::RegisterBenchmark("render/xmlTextWriter", BenchXmlTextWriter);
    benchmark::RegisterBenchmark("render/CopyFinishedDocument", BenchCopyFinishedDocument);
    benchmark::RegisterBenchmark("send/SendMetricsValue", BenchSendMetricsValue)->UseManualTime();
    benchmark::RegisterBenchmark("send/SendMetricsValueClockDateTime", BenchSendMetricsValueClockDateTime)->UseManualTime();
    benchmark::RegisterBenchmark("send/SendMetricsStatic", BenchSendMetricsStatic)->UseManualTime();
    benchmark::RegisterBenchmark("send/ObjectFillAndSend", BenchObjectFillAndSend)->UseManualTime();
    benchmark::RegisterBenchmark("send/ObjectConstructAndSend", BenchObjectConstructAndSend)->UseManualTime();
    benchmark::RegisterBenchmark("send/BuilderFillAndSend", BenchBuilderFillAndSend)->UseManualTime();
    benchmark::RegisterBenchmark("send/FileSpool", BenchSendToFileSpoolNoFsync);
    benchmark::RegisterBenchmark("send/FileSpoolFsync", BenchSendToFileSpoolFsync);
    RegisterFileSpoolBenchmarks();
    RegisterTextBenchmarks();
    RegisterThreadScalingBenchmarks();
    RegisterMqttBenchmarks();
    RegisterMqttProcessBenchmarks();
    RegisterRelayLatencyBenchmarks();
    RegisterExitBenchmarks();
    RegisterStartupBenchmarks();
    RegisterAmqpBenchmarks();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    xmlCleanupParser();
    return 0;
}
