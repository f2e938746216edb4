// The spool against processes that die at any moment: writers killed while
// they store, a relay following the spool to a real mosquitto. Every send
// that returned success arrives, nothing damaged arrives, and a repeat
// carries the id of its first copy.
#include "mqtt/numbered_metrics.h"
#include "mqtt/subscriber.h"
#include "support/mosquitto_broker.h"
#include "support/process.h"
#include "support/temp_folder.h"

#include <qel/messaging.h>

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace qel {
namespace {

const std::string metricsTopic = "QEL/MFG/BACKEND/METRICS/MSG";

// A started writer: its process and the read end of its standard output.
struct CWriter {
    pid_t process = -1;
    int output = -1;
};

CWriter StartWriter(const std::vector<std::string>& arguments)
{
    int pipes[2];
    if (pipe(pipes) != 0) {
        return CWriter();
    }
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        dup2(pipes[1], STDOUT_FILENO);
        close(pipes[0]);
        close(pipes[1]);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(pipes[1]);
    return CWriter{child, pipes[0]};
}

// What the writer said it stored, `text` the part read already: whole
// lines only (it may die mid-line).
std::vector<int> Promised(int output, std::string text)
{
    char buffer[4096];
    ssize_t got = 0;
    while ((got = read(output, buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR)) {
        if (got > 0) {
            text.append(buffer, static_cast<std::size_t>(got));
        }
    }
    close(output);
    std::vector<int> numbers;
    std::size_t start = 0;
    for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        numbers.push_back(std::atoi(text.substr(start, end - start).c_str()));
        start = end + 1;
    }
    return numbers;
}

// The last `count` lines of the file at `path`.
std::string LastLines(const std::string& path, std::size_t count)
{
    std::ifstream file(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) {
        lines.push_back(line);
    }
    std::string text;
    for (std::size_t index = lines.size() > count ? lines.size() - count : 0; index < lines.size(); ++index) {
        text += lines[index] + "\n";
    }
    return text;
}

// The document the library renders for metric `sequence` of a writer (the
// memory transport in use).
std::string ExpectedDocument(int sequence)
{
    (void)testing::NumberedMetric(sequence, u"crash-writer").SendMetricsValue();
    const std::vector<messaging::SentMessage> sent = messaging::TakeSentMessages();
    return sent.empty() ? std::string() : std::string(sent[0].contents.begin(), sent[0].contents.end());
}

TEST(SpoolCrashes, WritersKilledAtRandomLoseNoPromisedSendAndDamageNothing)
{
    constexpr int rounds = 100;
    constexpr int writers = 4;
    constexpr int threads = 4;
    constexpr int perThread = 50;
    testing::CTempFolder temp;
    const std::string spool = temp.path + "/spool";
    testing::CMosquittoBroker broker;
    // The subscriber may fall behind a burst: the broker must keep it all.
    broker.SetExtraConfiguration("max_queued_messages 0\nmax_inflight_messages 0\n");
    broker.Start();
    testing::CMqttSubscriber subscriber(broker.PahoUri(), metricsTopic);
    const std::string log = temp.path + "/relay.log";
    const pid_t relay = testing::StartProcess(
        {"sh", "-c", "log=$1; shift; exec \"$@\" 2>\"$log\"", "sh", log, VXMETRICS_RELAY_PATH, "--spool", spool,
         "--to", broker.Url(), "--poll-ms", "20"});

    messaging::UseTransport("memory:");
    std::mt19937 random(20261225);
    std::set<int> promised;
    for (int round = 0; round < rounds; ++round) {
        std::vector<CWriter> started;
        for (int writer = 0; writer < writers; ++writer) {
            const int first = (round * writers + writer) * threads * perThread;
            started.push_back(StartWriter({VXMETRICS_SPOOL_WRITER_CHILD, "file:" + spool, std::to_string(threads),
                                           std::to_string(first), std::to_string(perThread), "100"}));
            ASSERT_GT(started.back().process, 0);
        }
        // Killed once each has stored something (a slow build starts late),
        // at a random moment of its work after that.
        std::vector<std::string> firstOutput(started.size());
        for (std::size_t index = 0; index < started.size(); ++index) {
            pollfd ready{started[index].output, POLLIN, 0};
            if (poll(&ready, 1, 30000) == 1) {
                char buffer[256];
                const ssize_t got = read(started[index].output, buffer, sizeof buffer);
                firstOutput[index].assign(buffer, got > 0 ? static_cast<std::size_t>(got) : 0);
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 5000));
        for (const CWriter& writer : started) {
            kill(writer.process, SIGKILL);
        }
        for (std::size_t index = 0; index < started.size(); ++index) {
            const CWriter& writer = started[index];
            for (const int number : Promised(writer.output, firstOutput[index])) {
                promised.insert(number);
            }
            int status = 0;
            waitpid(writer.process, &status, 0);
        }
    }
    ASSERT_FALSE(promised.empty()) << "no writer stored anything before it was killed";

    std::map<int, std::string> arrivedId; // by number, the id of its first copy
    std::set<int> missing = promised; // what is promised and has not arrived yet
    std::size_t looked = 0;
    std::vector<std::string> faults;
    const auto takeArrivals = [&](const std::vector<testing::CReceivedMessage>& received) {
        for (; looked < received.size(); ++looked) {
            const testing::CReceivedMessage& message = received[looked];
            const int sequence = testing::SequenceOf(message.payload);
            if (sequence < 0 || message.payload != ExpectedDocument(sequence)) {
                faults.push_back("a damaged document arrived: " + message.payload.substr(0, 200));
                continue;
            }
            if (message.messageId.empty()) {
                faults.push_back("metric " + std::to_string(sequence) + " arrived without an id");
            }
            const auto [first, isFirst] = arrivedId.emplace(sequence, message.messageId);
            if (!isFirst && first->second != message.messageId) {
                faults.push_back("a repeat of metric " + std::to_string(sequence) + " has the id " +
                                 message.messageId + ", its first copy " + first->second);
            }
            missing.erase(sequence);
        }
        return missing.empty();
    };
    // Waited for as long as the relay makes progress: under the sanitizers,
    // on two cores, it delivers a few hundred a second.
    std::vector<testing::CReceivedMessage> messages;
    const auto waitEnd = std::chrono::steady_clock::now() + std::chrono::seconds(200);
    while (!missing.empty() && std::chrono::steady_clock::now() < waitEnd) {
        const std::size_t before = looked;
        messages = subscriber.WaitUntil(takeArrivals, std::chrono::seconds(15));
        if (looked == before) {
            break; // nothing came for 15 s: what is missing is not on its way
        }
    }
    // Whether the relay was still there when the wait ended tells a stall
    // from a relay that died.
    int relayStatus = 0;
    const bool relayGone = waitpid(relay, &relayStatus, WNOHANG) == relay;
    if (!relayGone) {
        kill(relay, SIGTERM);
        testing::WaitProcess(relay, 30);
    }
    if (!missing.empty()) {
        const testing::CProcessResult waiting =
            testing::RunProcess({VXMETRICS_SPOOL_PATH, "--spool", spool, "status"});
        ADD_FAILURE() << "the relay " << (relayGone ? "had ended (status " + std::to_string(relayStatus) + ")"
                                                    : std::string("was still running"))
                      << "; the spool after it:\n"
                      << waiting.out << waiting.err << "its log, the end:\n"
                      << LastLines(log, 60);
    }
    EXPECT_TRUE(faults.empty()) << faults.size() << " faults, the first: " << faults.front();
    const std::size_t lost = missing.size();
    EXPECT_EQ(lost, 0u) << "of " << promised.size() << " promised sends; " << messages.size() << " arrived";
}

} // namespace
} // namespace qel
