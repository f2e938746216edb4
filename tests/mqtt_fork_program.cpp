// A program that forks while it uses a broker transport (MQTT or AMQP), for
// the fork tests: it must not use Paho itself (a test process does, for its
// subscriber), since whether Paho's threads run in the parent decides what the
// child can do.
//
// Usage: vxmetrics_mqtt_fork_program URL unused|running
//   unused:  the transport is chosen but not used before the fork; the child
//            sends metric 1 ("child") and waits for its delivery, then the
//            parent sends metric 2 ("parent") and waits for its delivery.
//   running: the parent sends metrics 0, 1 and 2 ("parent") first; the child
//            sends metric 10 ("child") and ends; the parent ends after it.
// Prints one line for each process, as "child sent=1 delivered=1 event=...".
#include "mqtt/numbered_metrics.h"

#include <qel/messaging.h>
#include <qel/vxmetricsw.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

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
        std::fprintf(stderr, "usage: %s URL unused|running\n", argv[0]);
        return 2;
    }
    const bool running = std::strcmp(argv[2], "running") == 0;
    qel::messaging::SetDeliveryEventHandler([](const qel::messaging::DeliveryEvent& event) {
        const std::lock_guard<std::mutex> lock(eventMutex);
        lastEvent = event.text;
    });
    qel::messaging::UseTransport(argv[1]);
    if (running) {
        for (int sequence = 0; sequence < 3; ++sequence) {
            qel::testing::NumberedMetric(sequence, u"parent").SendMetricsValue();
        }
    }
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        const bool sent = qel::testing::NumberedMetric(running ? 10 : 1, u"child").SendMetricsValue().succeeded;
        const bool delivered = !running && qel::messaging::Flush(std::chrono::seconds(20));
        Print("child", sent, delivered);
        return 0; // the exit handlers run, as when a program ends
    }
    int status = 0;
    waitpid(child, &status, 0);
    bool sent = true;
    bool delivered = false;
    if (!running) {
        sent = qel::testing::NumberedMetric(2, u"parent").SendMetricsValue().succeeded;
        delivered = qel::messaging::Flush(std::chrono::seconds(20));
    }
    Print("parent", sent, delivered);
    return 0;
}
