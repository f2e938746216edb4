// A program that forks while it uses a broker transport (MQTT or AMQP), for
// the fork tests: it must not use Paho itself (a test process does, for its
// subscriber), since whether Paho's threads run in the parent decides what the
// child can do.
//
// Usage: vxmetrics_mqtt_fork_program URL unused|running|threads
//   unused:  the transport is chosen but not used before the fork; the child
//            sends metric 1 ("child") and waits for its delivery, then the
//            parent sends metric 2 ("parent") and waits for its delivery.
//   running: the parent sends metrics 0, 1 and 2 ("parent") first; the child
//            sends metric 10 ("child"), waits for its delivery and ends; the
//            parent ends after it.
//   threads: four threads of the parent send metrics 1000 up (thread t sends
//            1000 + 100000 t, counting up) while the parent forks three
//            children, one after the other; child c sends metric 10 + c and
//            waits for its delivery. The threads stop once the children
//            ended, and the parent waits for the delivery of all it sent.
// Prints one line for each process, as "child sent=1 delivered=1 event=...";
// in threads mode the parent's line is "parent sent=N delivered=1 event=...".
#include "mqtt/numbered_metrics.h"

#include <qel/messaging.h>
#include <qel/vxmetricsw.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

std::mutex eventMutex;
std::string lastEvent;

void Print(const char* who, bool sent, bool delivered)
{
    const std::lock_guard<std::mutex> lock(eventMutex);
    std::printf("%s sent=%d delivered=%d event=%s\n", who, sent ? 1 : 0, delivered ? 1 : 0, lastEvent.c_str());
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s URL unused|running|threads\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[2];
    qel::messaging::SetDeliveryEventHandler([](const qel::messaging::DeliveryEvent& event) {
        const std::lock_guard<std::mutex> lock(eventMutex);
        lastEvent = event.text;
    });
    qel::messaging::UseTransport(argv[1]);
    if (mode == "running") {
        for (int sequence = 0; sequence < 3; ++sequence) {
            qel::testing::NumberedMetric(sequence, u"parent").SendMetricsValue();
        }
    }
    // In threads mode, senders that go on through every fork.
    std::atomic<bool> stop{false};
    std::atomic<int> sentByThreads{0};
    std::vector<std::thread> senders;
    if (mode == "threads") {
        for (int thread = 0; thread < 4; ++thread) {
            senders.emplace_back([&, thread] {
                for (int sequence = 1000 + 100000 * thread; !stop; ++sequence) {
                    if (qel::testing::NumberedMetric(sequence, u"parent").SendMetricsValue().succeeded) {
                        ++sentByThreads;
                    }
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
            });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50)); // the client is up and busy
    }
    const int children = mode == "threads" ? 3 : 1;
    for (int c = 0; c < children; ++c) {
        std::fflush(stdout);
        const pid_t child = fork();
        if (child == 0) {
            const int sequence = mode == "threads" ? 10 + c : mode == "running" ? 10 : 1;
            const bool sent = qel::testing::NumberedMetric(sequence, u"child").SendMetricsValue().succeeded;
            const bool delivered =
                qel::messaging::Flush(std::chrono::seconds(20)) && qel::messaging::GetStats().delivered == 1;
            Print("child", sent, delivered);
            // The exit handlers run, as when a program ends; the parent's
            // threads are not here.
            std::exit(0);
        }
        int status = 0;
        waitpid(child, &status, 0);
    }
    stop = true;
    for (std::thread& sender : senders) {
        sender.join();
    }
    bool sent = true;
    bool delivered = false;
    if (mode == "unused") {
        sent = qel::testing::NumberedMetric(2, u"parent").SendMetricsValue().succeeded;
    }
    delivered = qel::messaging::Flush(std::chrono::seconds(20));
    if (mode == "threads") {
        const std::lock_guard<std::mutex> lock(eventMutex);
        std::printf("parent sent=%d delivered=%d event=%s\n", sentByThreads.load(), delivered ? 1 : 0,
                    lastEvent.c_str());
        std::fflush(stdout);
        return 0;
    }
    Print("parent", sent, delivered);
    return 0;
}
