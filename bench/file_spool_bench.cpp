#include "file_spool_bench.h"

#include "example_metric.h"

#include "metricdocument.h"
#include "textconversion.h"

#include <qel/messaging.h>
#include <qel/vxmetricsw.h>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

namespace qel::bench {

namespace {

const std::string destinationFolder = "QEL/MFG/BACKEND/METRICS/MSG";
// Limits far above what a run stores, so that no send is refused as full.
const std::string unbounded = "?max_files=100000000&max_bytes=1000000000000";
constexpr int waitingFiles = 100000;

int ManyThreads()
{
    const int hardware = static_cast<int>(std::thread::hardware_concurrency());
    return std::clamp(hardware - 1, 1, 14);
}

std::filesystem::path ScratchFolder()
{
    char pattern[] = "/tmp/vxmetrics-file-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        return std::filesystem::path();
    }
    return pattern;
}

// The folder of one run of the threaded benchmarks, and for the hand-written
// peer its tmp/ and new/ folders, opened once as the spool opens them. Set
// up before the threads start and taken down after they end.
struct CThreadedRun {
    std::filesystem::path folder;
    std::string document; // the example document as UTF-8, rendered once
    int tmp = -1;
    int fresh = -1;
};

CThreadedRun& ThreadedRun()
{
    static CThreadedRun run;
    return run;
}

void SetUpLibraryRun(const benchmark::State&)
{
    CThreadedRun& run = ThreadedRun();
    run.folder = ScratchFolder();
    messaging::UseTransport("file:" + run.folder.string() + unbounded);
}

void SetUpPeerRun(const benchmark::State&)
{
    CThreadedRun& run = ThreadedRun();
    run.folder = ScratchFolder();
    run.document = platform::Utf16ToUtf8(RenderMetricDocument(ExampleRecord().GetFields(), exampleCount));
    const std::filesystem::path messages = run.folder / destinationFolder;
    std::error_code ignored;
    std::filesystem::create_directories(messages, ignored);
    for (const char* name : {"tmp", "new"}) {
        mkdir((messages / name).c_str(), 0700);
    }
    run.tmp = open((messages / "tmp").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    run.fresh = open((messages / "new").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

void TearDownRun(const benchmark::State&)
{
    CThreadedRun& run = ThreadedRun();
    messaging::UseTransport("memory:");
    for (int* descriptor : {&run.tmp, &run.fresh}) {
        if (*descriptor >= 0) {
            close(*descriptor);
            *descriptor = -1;
        }
    }
    std::error_code ignored;
    if (!run.folder.empty()) {
        std::filesystem::remove_all(run.folder, ignored);
    }
    run.folder.clear();
}

void BenchLibrarySends(benchmark::State& state)
{
    const CVXMetricsw metric = ExampleMetric();
    for (auto _ : state) {
        if (!metric.SendMetricsValue().succeeded) {
            state.SkipWithError("a send to the file spool failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

// What the spool does for a message, by hand: a file made exclusively in
// tmp/ under a name as long as the spool's, written whole, closed, and
// renamed into new/.
void BenchHandWrittenSends(benchmark::State& state)
{
    const CThreadedRun& run = ThreadedRun();
    if (run.tmp < 0 || run.fresh < 0) {
        state.SkipWithError("cannot make the peer's folders");
        return;
    }
    const int thread = state.thread_index();
    std::uint64_t sequence = 0;
    char name[96];
    for (auto _ : state) {
        ++sequence;
        std::snprintf(name, sizeof name, "%020llu.%d_%08x.%010llu", static_cast<unsigned long long>(sequence),
                      static_cast<int>(getpid()), static_cast<unsigned>(thread),
                      static_cast<unsigned long long>(sequence));
        const int file = openat(run.tmp, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        bool good = file >= 0;
        for (std::size_t written = 0; good && written < run.document.size();) {
            const ssize_t count = write(file, run.document.data() + written, run.document.size() - written);
            good = count > 0;
            written += good ? static_cast<std::size_t>(count) : 0;
        }
        good = file >= 0 && close(file) == 0 && good;
        if (!good || renameat(run.tmp, name, run.fresh, name) != 0) {
            state.SkipWithError("the hand-written store failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

// A scratch spool kept for every run of the process, removed at its exit.
struct CScratchSpool {
    std::filesystem::path folder;
    ~CScratchSpool()
    {
        std::error_code ignored;
        if (!folder.empty()) {
            std::filesystem::remove_all(folder, ignored);
        }
    }
};

// A spool that has taken `files` sends of the example metric and holds them
// all in new/; with none, one that took a send and was emptied (its folders
// are made, nothing waits).
std::filesystem::path PrepareSpool(int files)
{
    const std::filesystem::path folder = ScratchFolder();
    if (folder.empty()) {
        return folder;
    }
    messaging::UseTransport("file:" + folder.string() + unbounded);
    const CVXMetricsw metric = ExampleMetric();
    for (int sent = 0; sent < std::max(files, 1); ++sent) {
        if (!metric.SendMetricsValue().succeeded) {
            std::fprintf(stderr, "vxmetrics_bench: cannot fill the spool %s\n", folder.c_str());
            break;
        }
    }
    messaging::UseTransport("memory:");
    if (files == 0) {
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(folder / destinationFolder / "new")) {
            std::filesystem::remove(entry.path(), ignored);
        }
    }
    return folder;
}

const std::filesystem::path& FullSpool()
{
    static const CScratchSpool spool{PrepareSpool(waitingFiles)};
    return spool.folder;
}

const std::filesystem::path& EmptySpool()
{
    static const CScratchSpool spool{PrepareSpool(0)};
    return spool.folder;
}

// Each iteration makes a transport from the url, as a process does at its
// first send, and times that send. The empty spool is emptied again off the
// clock; the full one grows by one file per iteration.
void BenchFirstSend(benchmark::State& state, const std::filesystem::path& folder, bool keepEmpty)
{
    if (folder.empty()) {
        state.SkipWithError("cannot make the spool");
        return;
    }
    const std::string url = "file:" + folder.string() + unbounded;
    const CVXMetricsw metric = ExampleMetric();
    for (auto _ : state) {
        state.PauseTiming();
        messaging::UseTransport(url);
        state.ResumeTiming();
        if (!metric.SendMetricsValue().succeeded) {
            state.SkipWithError("a first send to the file spool failed");
            break;
        }
        if (keepEmpty) {
            state.PauseTiming();
            std::error_code ignored;
            for (const auto& entry : std::filesystem::directory_iterator(folder / destinationFolder / "new")) {
                std::filesystem::remove(entry.path(), ignored);
            }
            state.ResumeTiming();
        }
    }
    messaging::UseTransport("memory:");
}

void BenchFirstSendFull(benchmark::State& state) { BenchFirstSend(state, FullSpool(), false); }
void BenchFirstSendEmpty(benchmark::State& state) { BenchFirstSend(state, EmptySpool(), true); }

} // namespace

void RegisterFileSpoolBenchmarks()
{
    const int many = ManyThreads();
    // As many messages in each run of the library and of the peer, so that
    // both work on folders of the same size: some 28,000 files a run.
    const std::int64_t manySends = 28000 / many;
    benchmark::RegisterBenchmark("file/SendMetricsValue/single", BenchLibrarySends)
        ->Setup(SetUpLibraryRun)->Teardown(TearDownRun)->Threads(1)->Iterations(12000)->UseRealTime();
    benchmark::RegisterBenchmark("file/SendMetricsValue/many", BenchLibrarySends)
        ->Setup(SetUpLibraryRun)->Teardown(TearDownRun)->Threads(many)->Iterations(manySends)->UseRealTime();
    benchmark::RegisterBenchmark("file/HandWritten/single", BenchHandWrittenSends)
        ->Setup(SetUpPeerRun)->Teardown(TearDownRun)->Threads(1)->Iterations(12000)->UseRealTime();
    benchmark::RegisterBenchmark("file/HandWritten/many", BenchHandWrittenSends)
        ->Setup(SetUpPeerRun)->Teardown(TearDownRun)->Threads(many)->Iterations(manySends)->UseRealTime();
    // A first send into the full spool cost some 5 us per waiting file when
    // every process walked the spool; a few iterations say enough.
    benchmark::RegisterBenchmark("file/FirstSendFull", BenchFirstSendFull)->Iterations(20)->UseRealTime();
    benchmark::RegisterBenchmark("file/FirstSendEmpty", BenchFirstSendEmpty)->Iterations(200)->UseRealTime();
}

} // namespace qel::bench
