#include "mqtt_bench.h"

#include "example_metric.h"
#include "mosquitto_clients.h"
#include "paho_clients.h"
#include "subscriber_process.h"
#include "support/mosquitto_broker.h"
#include "support/temp_folder.h"
#include "support/thread_wakeups.h"

#include "metricdocument.h"
#include "textconversion.h"

#include <qel/messaging.h>
#include <qel/vxmetricsw.h>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cerrno>
#include <cstring>
#include <exception>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qel::bench {

namespace {

const std::string metricsTopic = "QEL/MFG/BACKEND/METRICS/MSG";

// Messages per throughput run, and sends per hand-over run.
constexpr std::size_t throughputMessages = 100000;
constexpr std::int64_t handOverSends = 20000;
// Sends per timed burst of the caller-cost runs, and bursts per run.
constexpr std::size_t burstSends = 5000;
constexpr std::int64_t burstsPerRun = 10;

// The idle runs watch the threads this long, and report their wakeups as
// if they had watched 30 s; the paced runs send this often, this many times.
constexpr std::chrono::seconds idleWindow{10};
constexpr std::chrono::microseconds pacedInterval{50};
constexpr std::size_t pacedSends = 20000;

// Every wait is bounded, so that a broker or client that stalls fails the
// run instead of hanging it.
constexpr std::chrono::seconds warmUpTimeout{10};
constexpr std::chrono::seconds arrivalTimeout{120};
constexpr std::chrono::seconds drainTimeout{10};
// Time for the first connection attempt to a port nothing listens on to fail.
constexpr std::chrono::milliseconds refusalSettle{200};

using Clock = std::chrono::steady_clock;

std::string ExampleDocument() { return platform::Utf16ToUtf8(RenderMetricDocument(ExampleRecord().GetFields(), exampleCount)); }

std::string MqttUrl(int port, int qos, std::size_t maxBuffered, const std::string& spoolFolder)
{
    return "mqtt://127.0.0.1:" + std::to_string(port) + "?qos=" + std::to_string(qos) +
           "&max_buffered=" + std::to_string(maxBuffered) + "&spool=" + spoolFolder;
}

// The MQTT transport in use for one scope; the memory transport afterwards.
// Replacing the transport flushes it (bounded) and spools what is left, so
// the scope must end while the broker and the spool folder are still there.
class CTransportScope {
public:
    explicit CTransportScope(const std::string& url) { messaging::UseTransport(url); }
    ~CTransportScope()
    {
        try {
            messaging::UseTransport("memory:");
        } catch (const std::exception&) {
            // "memory:" is always a valid url.
        }
    }
    CTransportScope(const CTransportScope&) = delete;
    CTransportScope& operator=(const CTransportScope&) = delete;
};

std::string SendFailure(const SendMetricsResultw& result)
{
    return "a send failed: " + platform::Utf16ToUtf8(result.errorMessage);
}

std::string ArrivalFailure(CSubscriberProcess& counter, std::size_t expected)
{
    std::string arrived = "not all";
    try {
        arrived = "only " + std::to_string(counter.Arrived());
    } catch (const std::exception&) {
        // The subscriber is gone: say what is known.
    }
    return arrived + " of " + std::to_string(expected) + " messages arrived within " +
           std::to_string(arrivalTimeout.count()) + " s";
}

void ReportThroughput(benchmark::State& state, const CSubscriberProcess& counter, Clock::time_point start)
{
    const double seconds = std::chrono::duration<double>(counter.CompletedAt() - start).count();
    state.SetIterationTime(seconds);
    state.counters["msgs_per_s"] = static_cast<double>(throughputMessages) / seconds;
    state.counters["messages"] = static_cast<double>(throughputMessages);
}

// 100,000 sends through the library's MQTT transport, from an object as an
// application fills it, timed from the first send to the last arrival. The
// connection is made at a transport's first send: one metric goes through
// before the clock starts.
void BenchMqttThroughput(benchmark::State& state, int qos)
{
    for (auto _ : state) {
        try {
            testing::CMosquittoBroker broker;
            broker.Start();
            const testing::CTempFolder spool;
            CSubscriberProcess counter(broker.PahoUri(), metricsTopic, qos, ExampleDocument());
            const CTransportScope transport(MqttUrl(broker.Port(), qos, 2 * throughputMessages, spool.path));
            const CVXMetricsw metric = ExampleMetric();

            counter.Expect(1);
            SendMetricsResultw result = metric.SendMetricsValue();
            if (!result.succeeded) {
                state.SkipWithError(SendFailure(result).c_str());
                break;
            }
            if (!counter.WaitForAll(warmUpTimeout)) {
                state.SkipWithError("the first metric did not arrive");
                break;
            }

            counter.Expect(throughputMessages);
            const Clock::time_point start = Clock::now();
            for (std::size_t sent = 0; sent < throughputMessages && result.succeeded; ++sent) {
                result = metric.SendMetricsValue();
            }
            if (!result.succeeded) {
                state.SkipWithError(SendFailure(result).c_str());
                break;
            }
            if (!counter.WaitForAll(arrivalTimeout)) {
                state.SkipWithError(ArrivalFailure(counter, throughputMessages).c_str());
                break;
            }
            if (counter.Mismatched() != 0) {
                state.SkipWithError("a message arrived that is not the rendered document");
                break;
            }
            ReportThroughput(state, counter, start);
            if (!messaging::Flush(drainTimeout)) {
                state.SkipWithError("the transport did not see every message acknowledged");
                break;
            }
        } catch (const std::exception& failure) {
            state.SkipWithError(failure.what());
            break;
        }
    }
}

// The floor: the rendered document, published 100,000 times by a plain Paho
// client, counted on arrival by the same kind of subscriber.
void BenchPahoBareLoop(benchmark::State& state, int qos, CBarePahoPublisher::Drive drive)
{
    const std::string payload = ExampleDocument();
    for (auto _ : state) {
        try {
            testing::CMosquittoBroker broker;
            broker.Start();
            CSubscriberProcess counter(broker.PahoUri(), metricsTopic, qos, payload);
            CBarePahoPublisher publisher(broker.PahoUri(), qos, drive);

            counter.Expect(1);
            if (!publisher.Publish(metricsTopic, payload, 1) || !counter.WaitForAll(warmUpTimeout) ||
                !publisher.Drain(warmUpTimeout)) {
                state.SkipWithError("the first message of the bare publisher did not arrive");
                break;
            }

            counter.Expect(throughputMessages);
            const Clock::time_point start = Clock::now();
            if (!publisher.Publish(metricsTopic, payload, throughputMessages)) {
                state.SkipWithError("Paho refused a publish");
                break;
            }
            if (!counter.WaitForAll(arrivalTimeout)) {
                state.SkipWithError(ArrivalFailure(counter, throughputMessages).c_str());
                break;
            }
            if (counter.Mismatched() != 0) {
                state.SkipWithError("a message arrived that is not the payload published");
                break;
            }
            ReportThroughput(state, counter, start);
            state.counters["window"] = static_cast<double>(publisher.Window());
            if (!publisher.Drain(drainTimeout)) {
                state.SkipWithError("the bare publisher did not see every message acknowledged");
                break;
            }
        } catch (const std::exception& failure) {
            state.SkipWithError(failure.what());
            break;
        }
    }
}

// The same floor from a bare libmosquitto publisher: the same payloads,
// broker and subscriber, published from the calling thread with
// libmosquitto's network loop on a thread of its own.
void BenchMosquittoBareLoop(benchmark::State& state, int qos)
{
    const std::string payload = ExampleDocument();
    for (auto _ : state) {
        try {
            testing::CMosquittoBroker broker;
            broker.Start();
            CSubscriberProcess counter(broker.PahoUri(), metricsTopic, qos, payload);
            CBareMosquittoPublisher publisher(broker.Port(), qos);

            counter.Expect(1);
            if (!publisher.Publish(metricsTopic, payload, 1) || !counter.WaitForAll(warmUpTimeout) ||
                !publisher.Drain(warmUpTimeout)) {
                state.SkipWithError("the first message of the bare libmosquitto publisher did not arrive");
                break;
            }

            counter.Expect(throughputMessages);
            const Clock::time_point start = Clock::now();
            if (!publisher.Publish(metricsTopic, payload, throughputMessages)) {
                state.SkipWithError("libmosquitto refused a publish");
                break;
            }
            if (!counter.WaitForAll(arrivalTimeout)) {
                state.SkipWithError(ArrivalFailure(counter, throughputMessages).c_str());
                break;
            }
            if (counter.Mismatched() != 0) {
                state.SkipWithError("a message arrived that is not the payload published");
                break;
            }
            ReportThroughput(state, counter, start);
            state.counters["window"] = static_cast<double>(publisher.Window());
            if (!publisher.Drain(drainTimeout)) {
                state.SkipWithError("the bare libmosquitto publisher did not see every message acknowledged");
                break;
            }
        } catch (const std::exception& failure) {
            state.SkipWithError(failure.what());
            break;
        }
    }
}

// The nearest-rank percentile of sorted samples.
double Percentile(const std::vector<double>& sorted, double fraction)
{
    const auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(sorted.size())));
    return sorted[std::min(sorted.size(), std::max<std::size_t>(rank, 1)) - 1];
}

// Each iteration is one SendMetricsValue to the MQTT transport, timed alone;
// the buffer takes all of them. With the broker down, nothing listens on the
// port: the transport's first attempt to connect has failed (and Paho keeps
// trying) before the clock starts. With the broker up, the transport
// delivers while the sends go on. The transport's first send, which starts
// its worker, is not among those timed.
void BenchHandOver(benchmark::State& state, bool brokerUp)
{
    try {
        std::optional<testing::CMosquittoBroker> broker;
        std::optional<CSubscriberProcess> counter;
        int port = 0;
        if (brokerUp) {
            broker.emplace();
            broker->Start();
            port = broker->Port();
            counter.emplace(broker->PahoUri(), metricsTopic, 1, ExampleDocument());
        } else {
            port = testing::FreeLoopbackPort();
        }
        const testing::CTempFolder spool;
        const auto sends = static_cast<std::size_t>(state.max_iterations);
        const CTransportScope transport(MqttUrl(port, 1, 2 * sends + 1, spool.path));
        const CVXMetricsw metric = ExampleMetric();

        if (counter) {
            counter->Expect(1);
        }
        const SendMetricsResultw first = metric.SendMetricsValue();
        if (!first.succeeded) {
            state.SkipWithError(SendFailure(first).c_str());
            return;
        }
        if (counter && !counter->WaitForAll(warmUpTimeout)) {
            state.SkipWithError("the first metric did not arrive");
            return;
        }
        if (counter) {
            counter->Expect(sends);
        } else {
            std::this_thread::sleep_for(refusalSettle);
        }

        std::vector<double> micros;
        micros.reserve(sends);
        for (auto _ : state) {
            const Clock::time_point start = Clock::now();
            const SendMetricsResultw result = metric.SendMetricsValue();
            const Clock::time_point end = Clock::now();
            if (!result.succeeded) {
                state.SkipWithError(SendFailure(result).c_str());
                break;
            }
            const std::chrono::duration<double> took = end - start;
            state.SetIterationTime(took.count());
            micros.push_back(took.count() * 1e6);
        }
        if (micros.size() != sends) {
            return;
        }
        if (counter && !counter->WaitForAll(arrivalTimeout)) {
            state.SkipWithError(ArrivalFailure(*counter, sends).c_str());
            return;
        }
        std::sort(micros.begin(), micros.end());
        state.counters["p50_us"] = Percentile(micros, 0.50);
        state.counters["p99_us"] = Percentile(micros, 0.99);
        state.counters["max_us"] = micros.back();
    } catch (const std::exception& failure) {
        state.SkipWithError(failure.what());
    }
}

// The caller's cost of a send over MQTT with the broker up: SendMetricsValue
// in bursts of 5,000, each burst timed as a whole. Between bursts, off the
// clock, the transport delivers everything (Flush), so the buffer never
// fills and each burst starts with the worker idle. One iteration is one
// burst; its time is the burst's per send.
void BenchMqttCallerCost(benchmark::State& state)
{
    try {
        testing::CMosquittoBroker broker;
        broker.Start();
        const testing::CTempFolder spool;
        const CTransportScope transport(MqttUrl(broker.Port(), 1, 4 * burstSends, spool.path));
        const CVXMetricsw metric = ExampleMetric();
        const SendMetricsResultw first = metric.SendMetricsValue();
        if (!first.succeeded) {
            state.SkipWithError(SendFailure(first).c_str());
            return;
        }
        if (!messaging::Flush(drainTimeout)) {
            state.SkipWithError("the first metric was not acknowledged");
            return;
        }
        for (auto _ : state) {
            SendMetricsResultw result = first;
            const Clock::time_point start = Clock::now();
            for (std::size_t sent = 0; sent < burstSends && result.succeeded; ++sent) {
                result = metric.SendMetricsValue();
            }
            const Clock::time_point end = Clock::now();
            if (!result.succeeded) {
                state.SkipWithError(SendFailure(result).c_str());
                break;
            }
            state.SetIterationTime(std::chrono::duration<double>(end - start).count() / burstSends);
            if (!messaging::Flush(drainTimeout)) {
                state.SkipWithError("the transport did not see a burst acknowledged");
                break;
            }
        }
    } catch (const std::exception& failure) {
        state.SkipWithError(failure.what());
    }
}

// A UDP socket bound on 127.0.0.1 with as large a receive buffer as the
// system grants, and a socket to send to it from. Nothing reads while a
// burst is sent; Drain reads what arrived, off the clock.
class CLoopbackUdp {
public:
    CLoopbackUdp()
    {
        receiver = Socket();
        // The kernel caps this at net.core.rmem_max.
        const int wanted = 64 << 20;
        setsockopt(receiver, SOL_SOCKET, SO_RCVBUF, &wanted, sizeof wanted);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(receiver, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0 ||
            getsockname(receiver, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            const std::string why = std::strerror(errno);
            close(receiver);
            throw std::runtime_error("cannot bind a UDP socket on 127.0.0.1: " + why);
        }
        try {
            sender = Socket();
        } catch (...) {
            close(receiver);
            throw;
        }
    }
    ~CLoopbackUdp()
    {
        close(sender);
        close(receiver);
    }
    CLoopbackUdp(const CLoopbackUdp&) = delete;
    CLoopbackUdp& operator=(const CLoopbackUdp&) = delete;

    bool SendTo(const void* bytes, std::size_t length) const
    {
        return sendto(sender, bytes, length, 0, reinterpret_cast<const sockaddr*>(&address), sizeof address) ==
               static_cast<ssize_t>(length);
    }
    // Reads every datagram waiting; returns how many there were.
    std::size_t Drain()
    {
        std::size_t count = 0;
        while (recv(receiver, buffer.data(), buffer.size(), MSG_DONTWAIT) >= 0) {
            ++count;
        }
        return count;
    }

private:
    static int Socket()
    {
        const int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (socket < 0) {
            throw std::runtime_error(std::string("cannot make a UDP socket: ") + std::strerror(errno));
        }
        return socket;
    }

    int receiver = -1;
    int sender = -1;
    sockaddr_in address{};
    std::vector<char> buffer = std::vector<char>(65536);
};

// The peer of the caller's cost: one sendto of the rendered document (UTF-8,
// the size of the MQTT payload) on a loopback UDP socket to a bound one, in
// the same bursts of 5,000, timed the same way. The receiver is drained
// between bursts, off the clock; what did not fit in its buffer meanwhile
// (the kernel drops it after the whole way down the stack) is counted.
void BenchUdpSendTo(benchmark::State& state)
{
    try {
        const std::string payload = ExampleDocument();
        CLoopbackUdp udp;
        std::size_t sentTotal = 0;
        std::size_t arrivedTotal = 0;
        for (auto _ : state) {
            bool sent = true;
            const Clock::time_point start = Clock::now();
            for (std::size_t count = 0; count < burstSends && sent; ++count) {
                sent = udp.SendTo(payload.data(), payload.size());
            }
            const Clock::time_point end = Clock::now();
            if (!sent) {
                state.SkipWithError((std::string("sendto failed: ") + std::strerror(errno)).c_str());
                break;
            }
            sentTotal += burstSends;
            state.SetIterationTime(std::chrono::duration<double>(end - start).count() / burstSends);
            arrivedTotal += udp.Drain();
        }
        state.counters["dropped"] = static_cast<double>(sentTotal - std::min(sentTotal, arrivedTotal));
        state.counters["payload_bytes"] = static_cast<double>(payload.size());
    } catch (const std::exception& failure) {
        state.SkipWithError(failure.what());
    }
}

// Wakeups per 30 s of the threads in `later` that are not in `excluded`,
// from what they did since `earlier` over `idleWindow`.
double WakeupsPer30s(const std::map<pid_t, testing::CThreadSwitches>& earlier,
                     const std::map<pid_t, testing::CThreadSwitches>& later,
                     const std::map<pid_t, testing::CThreadSwitches>& excluded)
{
    const double counted = static_cast<double>(testing::SwitchesSince(earlier, later, std::string(), excluded));
    return counted * 30.0 / std::chrono::duration<double>(idleWindow).count();
}

// One metric through mqtt:// with keepalive=60 and delivered, then the
// threads the transport started are watched while nothing is sent.
void BenchMqttIdleLibrary(benchmark::State& state)
{
    for (auto _ : state) {
        try {
            testing::CMosquittoBroker broker;
            broker.Start();
            const testing::CTempFolder spool;
            const auto others = testing::ThreadSwitches();
            const CTransportScope transport(MqttUrl(broker.Port(), 1, 100, spool.path) + "&keepalive=60");
            const SendMetricsResultw result = ExampleMetric().SendMetricsValue();
            if (!result.succeeded || !messaging::Flush(drainTimeout)) {
                state.SkipWithError("the metric was not delivered");
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200)); // back in their waits
            const auto before = testing::ThreadSwitches();
            std::this_thread::sleep_for(idleWindow);
            state.counters["wakeups_30s"] = WakeupsPer30s(before, testing::ThreadSwitches(), others);
        } catch (const std::exception& failure) {
            state.SkipWithError(failure.what());
            break;
        }
    }
}

// The peer: a bare libmosquitto publisher (keep-alive 60 s, its network loop
// on a thread of its own) after one message, the same way.
void BenchMqttIdleBare(benchmark::State& state)
{
    const std::string payload = ExampleDocument();
    for (auto _ : state) {
        try {
            testing::CMosquittoBroker broker;
            broker.Start();
            const auto others = testing::ThreadSwitches();
            CBareMosquittoPublisher publisher(broker.Port(), 1);
            if (!publisher.Publish(metricsTopic, payload, 1) || !publisher.Drain(drainTimeout)) {
                state.SkipWithError("the bare publisher's message was not acknowledged");
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            const auto before = testing::ThreadSwitches();
            std::this_thread::sleep_for(idleWindow);
            state.counters["wakeups_30s"] = WakeupsPer30s(before, testing::ThreadSwitches(), others);
        } catch (const std::exception& failure) {
            state.SkipWithError(failure.what());
            break;
        }
    }
}

// Sends that come one at a time, 20,000 a second for 20,000 sends, each timed
// alone: `send` is one send. The caller waits for each one's moment on the
// clock, so that the client's threads are asleep again when it comes.
template <typename CSend>
void RunPaced(benchmark::State& state, const CSend& send)
{
    std::vector<double> micros;
    micros.reserve(pacedSends);
    for (auto _ : state) {
        Clock::time_point next = Clock::now();
        for (std::size_t sent = 0; sent < pacedSends; ++sent) {
            next += pacedInterval;
            while (Clock::now() < next) {
            }
            const Clock::time_point start = Clock::now();
            const bool succeeded = send();
            const Clock::time_point end = Clock::now();
            if (!succeeded) {
                state.SkipWithError("a send failed");
                return;
            }
            micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
        }
        double total = 0;
        for (const double took : micros) {
            total += took;
        }
        state.SetIterationTime(total / 1e6);
    }
    std::sort(micros.begin(), micros.end());
    state.counters["p50_us"] = Percentile(micros, 0.50);
    state.counters["p99_us"] = Percentile(micros, 0.99);
    state.counters["max_us"] = micros.back();
}

// SendMetricsValue through mqtt:// at QoS 1, paced, with the broker up; the
// first send (the connection) goes before the clock starts.
void BenchMqttPacedLibrary(benchmark::State& state)
{
    try {
        testing::CMosquittoBroker broker;
        broker.Start();
        const testing::CTempFolder spool;
        const CTransportScope transport(MqttUrl(broker.Port(), 1, 2 * pacedSends, spool.path));
        const CVXMetricsw metric = ExampleMetric();
        if (!metric.SendMetricsValue().succeeded || !messaging::Flush(drainTimeout)) {
            state.SkipWithError("the first metric was not delivered");
            return;
        }
        RunPaced(state, [&] { return metric.SendMetricsValue().succeeded; });
        if (!messaging::Flush(drainTimeout)) {
            state.SkipWithError("the transport did not see every metric acknowledged");
        }
    } catch (const std::exception& failure) {
        state.SkipWithError(failure.what());
    }
}

// The peer: one mosquitto_publish of the rendered document at QoS 1 on a bare
// libmosquitto client with mosquitto_loop_start, paced the same way.
void BenchMqttPacedBare(benchmark::State& state)
{
    try {
        testing::CMosquittoBroker broker;
        broker.Start();
        const std::string payload = ExampleDocument();
        CBareMosquittoPublisher publisher(broker.Port(), 1);
        if (!publisher.Publish(metricsTopic, payload, 1) || !publisher.Drain(drainTimeout)) {
            state.SkipWithError("the first message of the bare publisher was not acknowledged");
            return;
        }
        RunPaced(state, [&] { return publisher.Publish(metricsTopic, payload, 1); });
        if (!publisher.Drain(drainTimeout)) {
            state.SkipWithError("the bare publisher did not see every message acknowledged");
        }
    } catch (const std::exception& failure) {
        state.SkipWithError(failure.what());
    }
}

} // namespace

void RegisterMqttBenchmarks()
{
    // One iteration is one whole run; each repetition starts its own broker.
    // The floor publishes each way at its quickest. At QoS 1 the broker's
    // acknowledgement comes in on Paho's receiving thread, and the next
    // publish goes out from there. At QoS 0 Paho reports a publish done on
    // its sending thread, just after writing it; a publish from within that
    // callback stalls the thread's loop (three times slower here), so a
    // publishing thread keeps that window full.
    using Drive = CBarePahoPublisher::Drive;
    for (const int qos : {1, 0}) {
        const std::string suffix = "Qos" + std::to_string(qos);
        benchmark::RegisterBenchmark(("mqtt/SendMetricsValue" + suffix).c_str(), BenchMqttThroughput, qos)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("mqtt/PahoBareLoop" + suffix).c_str(), BenchPahoBareLoop, qos,
                                     qos == 0 ? Drive::thread : Drive::callbacks)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    for (const int qos : {1, 0}) {
        benchmark::RegisterBenchmark(("mqtt/MosquittoBareLoopQos" + std::to_string(qos)).c_str(),
                                     BenchMosquittoBareLoop, qos)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark("mqtt/PahoThreadLoopQos1", BenchPahoBareLoop, 1, Drive::thread)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("mqtt/HandOverBrokerDown", BenchHandOver, false)
        ->Iterations(handOverSends)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("mqtt/HandOverBrokerUp", BenchHandOver, true)
        ->Iterations(handOverSends)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("mqtt/CallerCostBrokerUp", BenchMqttCallerCost)
        ->Iterations(burstsPerRun)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("mqtt/UdpSendTo", BenchUdpSendTo)
        ->Iterations(burstsPerRun)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
    // Each idle run watches for 10 s, once (not repeated: the figure is a
    // count, and the runs would take minutes).
    benchmark::RegisterBenchmark("mqtt/IdleLibrary", BenchMqttIdleLibrary)
        ->Iterations(1)
        ->Repetitions(1)
        ->Unit(benchmark::kSecond);
    benchmark::RegisterBenchmark("mqtt/IdleMosquittoBare", BenchMqttIdleBare)
        ->Iterations(1)
        ->Repetitions(1)
        ->Unit(benchmark::kSecond);
    benchmark::RegisterBenchmark("mqtt/PacedSendLibrary", BenchMqttPacedLibrary)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("mqtt/PacedMosquittoBare", BenchMqttPacedBare)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
}

} // namespace qel::bench
