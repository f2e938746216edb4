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
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace qel::bench {

namespace {

const std::string destinationFolder = "QEL/MFG/BACKEND/METRICS/MSG";
// Limits far above what a run stores, so that no send is refused as full.
const std::string unbounded = "?max_files=100000000&max_bytes=1000000000000";
constexpr int waitingMessages = 1000000;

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

// Who syncs and how far, for the bare group commit: a message is durable
// once `durable` reaches its number.
struct CGroupCommit {
    std::mutex mutex;
    std::condition_variable synced;
    std::uint64_t written = 0; // messages whose write() returned
    std::uint64_t durable = 0; // messages an fdatasync that succeeded covered
    bool syncing = false;
    bool failed = false;
};

// The folder of one run of the threaded benchmarks; for the hand-written
// peer its tmp/ and new/ folders, opened once as the spool opens them, and
// for the bare appends their file. Set up before the threads start and taken
// down after they end.
struct CThreadedRun {
    std::filesystem::path folder;
    std::string document; // the example document as UTF-8, rendered once
    int tmp = -1;
    int fresh = -1;
    int append = -1;
    CGroupCommit commit;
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

void SetUpLibraryFsyncRun(const benchmark::State&)
{
    CThreadedRun& run = ThreadedRun();
    run.folder = ScratchFolder();
    messaging::UseTransport("file:" + run.folder.string() + unbounded + "&fsync=1");
}

// One file that every thread of the run appends to.
void SetUpAppendRun(const benchmark::State&)
{
    CThreadedRun& run = ThreadedRun();
    run.folder = ScratchFolder();
    run.document = platform::Utf16ToUtf8(RenderMetricDocument(ExampleRecord().GetFields(), exampleCount));
    run.append = open((run.folder / "appended").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC,
                      0600);
    const std::lock_guard<std::mutex> lock(run.commit.mutex);
    run.commit.written = 0;
    run.commit.durable = 0;
    run.commit.syncing = false;
    run.commit.failed = false;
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
    for (int* descriptor : {&run.tmp, &run.fresh, &run.append}) {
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

// One write() of the whole document; false if it was refused or cut short
// (which O_APPEND on a local file does not do but for a full disk).
bool AppendDocument(const CThreadedRun& run)
{
    return write(run.append, run.document.data(), run.document.size()) ==
           static_cast<ssize_t>(run.document.size());
}

void BenchBareAppends(benchmark::State& state)
{
    const CThreadedRun& run = ThreadedRun();
    if (run.append < 0) {
        state.SkipWithError("cannot make the file to append to");
        return;
    }
    for (auto _ : state) {
        if (!AppendDocument(run)) {
            state.SkipWithError("a bare append failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BenchBareFdatasync(benchmark::State& state)
{
    const CThreadedRun& run = ThreadedRun();
    if (run.append < 0) {
        state.SkipWithError("cannot make the file to append to");
        return;
    }
    for (auto _ : state) {
        if (!AppendDocument(run) || fdatasync(run.append) != 0) {
            state.SkipWithError("a bare append and fdatasync failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

// Appends, then waits until an fdatasync begun after the append has
// succeeded. The thread that finds no fdatasync under way starts one for
// everything written so far; the others wait for it, and whoever is still
// not covered when it ends starts the next.
bool AppendDurably(CThreadedRun& run)
{
    if (!AppendDocument(run)) {
        return false;
    }
    CGroupCommit& commit = run.commit;
    std::unique_lock<std::mutex> lock(commit.mutex);
    const std::uint64_t mine = ++commit.written;
    while (commit.durable < mine && !commit.failed) {
        if (commit.syncing) {
            commit.synced.wait(lock);
            continue;
        }
        commit.syncing = true;
        const std::uint64_t covered = commit.written;
        lock.unlock();
        const bool good = fdatasync(run.append) == 0;
        lock.lock();
        commit.syncing = false;
        commit.failed = commit.failed || !good;
        if (good) {
            commit.durable = std::max(commit.durable, covered);
        }
        commit.synced.notify_all();
    }
    return !commit.failed;
}

void BenchGroupCommit(benchmark::State& state)
{
    CThreadedRun& run = ThreadedRun();
    if (run.append < 0) {
        state.SkipWithError("cannot make the file to append to");
        return;
    }
    for (auto _ : state) {
        if (!AppendDurably(run)) {
            state.SkipWithError("a bare group-committed append failed");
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

// Removes every file that waits under the destination's folder, whatever
// the layout the store keeps there; the folders stay.
void EmptyDestination(const std::filesystem::path& folder)
{
    std::error_code ignored;
    std::filesystem::recursive_directory_iterator entry(folder / destinationFolder, ignored);
    for (const std::filesystem::recursive_directory_iterator last; !ignored && entry != last;
         entry.increment(ignored)) {
        if (entry->is_regular_file(ignored)) {
            std::filesystem::remove(entry->path(), ignored);
        }
    }
}

// A spool that has taken `messages` sends of the line metric (714 bytes)
// through the library, all still waiting; with none, one that took a send
// and was emptied (its folders are made, nothing waits).
std::filesystem::path PrepareSpool(int messages)
{
    const std::filesystem::path folder = ScratchFolder();
    if (folder.empty()) {
        return folder;
    }
    messaging::UseTransport("file:" + folder.string() + unbounded);
    const CVXMetricsw metric = LineMetric();
    for (int sent = 0; sent < std::max(messages, 1); ++sent) {
        if (!metric.SendMetricsValue().succeeded) {
            std::fprintf(stderr, "vxmetrics_bench: cannot fill the spool %s\n", folder.c_str());
            break;
        }
    }
    messaging::UseTransport("memory:");
    if (messages == 0) {
        EmptyDestination(folder);
    }
    return folder;
}

// Filled once per run, when a benchmark first needs it.
const std::filesystem::path& FullSpool()
{
    static const CScratchSpool spool{PrepareSpool(waitingMessages)};
    return spool.folder;
}

const std::filesystem::path& EmptySpool()
{
    static const CScratchSpool spool{PrepareSpool(0)};
    return spool.folder;
}

// Each iteration makes a transport from the url, as a process does at its
// first send, and times that send. The empty spool is emptied again off the
// clock; the full one grows by one message per iteration.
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
            // The transport lets go of what it writes to before it is emptied.
            messaging::UseTransport("memory:");
            EmptyDestination(folder);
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
    // As many messages in each run of the library and of its peers, so that
    // both work on stores of the same size: some 28,000 messages a run.
    const std::int64_t manySends = 28000 / many;
    benchmark::RegisterBenchmark("file/SendMetricsValue/single", BenchLibrarySends)
        ->Setup(SetUpLibraryRun)->Teardown(TearDownRun)->Threads(1)->Iterations(12000)->UseRealTime();
    benchmark::RegisterBenchmark("file/SendMetricsValue/many", BenchLibrarySends)
        ->Setup(SetUpLibraryRun)->Teardown(TearDownRun)->Threads(many)->Iterations(manySends)->UseRealTime();
    benchmark::RegisterBenchmark("file/BareAppend/single", BenchBareAppends)
        ->Setup(SetUpAppendRun)->Teardown(TearDownRun)->Threads(1)->Iterations(12000)->UseRealTime();
    benchmark::RegisterBenchmark("file/BareAppend/many", BenchBareAppends)
        ->Setup(SetUpAppendRun)->Teardown(TearDownRun)->Threads(many)->Iterations(manySends)->UseRealTime();
    // Durable sends take a disk flush each (a few hundred microseconds alone,
    // some milliseconds with one file per message): fewer of them, some
    // 1,400 a run from T threads.
    const std::int64_t manyDurable = std::max<std::int64_t>(1400 / many, 20);
    benchmark::RegisterBenchmark("file/SendMetricsValueFsync/single", BenchLibrarySends)
        ->Setup(SetUpLibraryFsyncRun)->Teardown(TearDownRun)->Threads(1)->Iterations(500)->UseRealTime();
    benchmark::RegisterBenchmark("file/SendMetricsValueFsync/many", BenchLibrarySends)
        ->Setup(SetUpLibraryFsyncRun)->Teardown(TearDownRun)->Threads(many)->Iterations(manyDurable)->UseRealTime();
    benchmark::RegisterBenchmark("file/BareFdatasync/single", BenchBareFdatasync)
        ->Setup(SetUpAppendRun)->Teardown(TearDownRun)->Threads(1)->Iterations(500)->UseRealTime();
    benchmark::RegisterBenchmark("file/GroupCommit/many", BenchGroupCommit)
        ->Setup(SetUpAppendRun)->Teardown(TearDownRun)->Threads(many)->Iterations(manyDurable)->UseRealTime();
    benchmark::RegisterBenchmark("file/HandWritten/single", BenchHandWrittenSends)
        ->Setup(SetUpPeerRun)->Teardown(TearDownRun)->Threads(1)->Iterations(12000)->UseRealTime();
    benchmark::RegisterBenchmark("file/HandWritten/many", BenchHandWrittenSends)
        ->Setup(SetUpPeerRun)->Teardown(TearDownRun)->Threads(many)->Iterations(manySends)->UseRealTime();
    // The full spool is filled once per run (a few seconds with a log, far
    // longer with one file per message); a few iterations say enough.
    benchmark::RegisterBenchmark("file/FirstSendFull", BenchFirstSendFull)->Iterations(20)->UseRealTime();
    benchmark::RegisterBenchmark("file/FirstSendEmpty", BenchFirstSendEmpty)->Iterations(200)->UseRealTime();
}

} // namespace qel::bench
