// The tools end to end with a real broker: vxmetrics-send into a file spool,
// vxmetrics-relay from there to mosquitto on 127.0.0.1, a subscriber at the
// other end.
#include "mqtt/numbered_metrics.h"
#include "mqtt/subscriber.h"
#include "support/mosquitto_broker.h"
#include "support/old_spool.h"
#include "support/process.h"
#include "support/segment_files.h"
#include "support/spool_contents.h"
#include "support/temp_folder.h"
#include "support/tool_commands.h"

#include <qel/messaging.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qel {
namespace {

namespace fs = std::filesystem;
using testing::RunProcess;
using testing::SendInto;

// Does double duty: it is the MQTT topic the subscribers listen on and, since its slashes also
// separate folders, the path below the spool where the metrics lie. The tests append /new, /cur,
// /log and /bad to that path.
const std::string metricsTopic = "QEL/MFG/BACKEND/METRICS/MSG";

// The documents waiting in the spool, in either layout, sorted.
std::vector<std::string> Waiting(const std::string& spool)
{
    // Sorting makes two results comparable whatever order the documents were read or arrived in.
    // Equal documents stay in the list, so a count of the result is a count of messages.
    std::vector<std::string> bodies = testing::StoredDocuments(spool + "/" + metricsTopic);
    std::sort(bodies.begin(), bodies.end());
    return bodies;
}

// The name of the numbered metric `sequence`'s file in the old layout.
std::string OldFileName(int sequence)
{
    char name[64];
    // Sequence 0 gives 00000000000000000001.1_numbered.0000000001. The zero padding makes the
    // order of the names the order of the numbers, and the 42 characters with their terminator fit
    // the 64 of the buffer.
    std::snprintf(name, sizeof name, "%020d.1_numbered.%010d", sequence + 1, sequence + 1);
    return name;
}

// `count` numbered metrics as files of the old layout, one per message in
// new/, as the version before the log left them (made here, since stores
// write the log).
void SpoolNumberedFiles(const std::string& spool, int count)
{
    // The memory transport keeps what is sent inside this process, so the library renders the
    // documents without a broker. The first take throws away whatever an earlier test left, which
    // would otherwise be counted with the first metric here.
    messaging::UseTransport("memory:");
    messaging::TakeSentMessages();
    const std::string folder = testing::MakeOldSpool(spool, metricsTopic).string() + "/new";
    for (int sequence = 0; sequence < count; ++sequence) {
        ASSERT_TRUE(testing::NumberedMetric(sequence).SendMetricsValue().succeeded);
        const std::vector<messaging::SentMessage> sent = messaging::TakeSentMessages();
        // One message for each send is what ties the file's number to the metric's sequence; later
        // checks compare message ids with OldFileName on that basis. The ASSERT macros return from
        // the function they stand in, which is why this helper returns void.
        ASSERT_EQ(sent.size(), 1u);
        testing::WriteOldMessage(folder, OldFileName(sequence),
                                 std::string(sent[0].contents.begin(), sent[0].contents.end()));
    }
}

std::set<std::string> Names(const std::string& folder)
{
    std::set<std::string> names;
    std::error_code error;
    // With the error_code overload a folder that is missing or cannot be opened yields the end
    // iterator instead of an exception. The result is then an empty set, so a check for no names
    // also holds for a folder that was never made.
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

std::string ReadText(const std::string& path)
{
    // A file that does not exist yet reads as an empty string, which lets the tests poll a log
    // before the shell has created it.
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Starts the relay with its standard error in `log`.
pid_t StartRelay(const std::vector<std::string>& arguments, const std::string& log)
{
    // In the script $0 is "sh" and $1 the log; after the shift "$@" is the relay's path and its
    // arguments. The exec replaces the shell, so the pid returned becomes the relay's own and a
    // signal sent to it reaches the relay. The single > empties the log at each start, so it holds
    // the last run only.
    std::vector<std::string> command = {"sh", "-c", "log=$1; shift; exec \"$@\" 2>\"$log\"", "sh", log,
                                        VXMETRICS_RELAY_PATH};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return testing::StartProcess(command);
}

// The numbers of the metrics that arrived, once each, and how many arrived
// more than once.
std::pair<std::set<int>, std::size_t> Sequences(const std::vector<testing::CReceivedMessage>& arrived)
{
    std::set<int> sequences;
    std::size_t repeated = 0;
    for (const testing::CReceivedMessage& message : arrived) {
        // insert reports false for a number already seen, so each further arrival adds one: 3, 5,
        // 3, 3 gives the set {3, 5} and 2 repeats.
        repeated += sequences.insert(testing::SequenceOf(message.payload)).second ? 0 : 1;
    }
    return {sequences, repeated};
}

std::set<int> FirstNumbers(int count)
{
    // The numbers 0 to count - 1. Compared with the set from Sequences, it shows a lost message as
    // a missing number and a foreign one as an extra number.
    std::set<int> numbers;
    for (int i = 0; i < count; ++i) {
        numbers.insert(i);
    }
    return numbers;
}

TEST(RelayToBroker, SendRelayArrive)
{
    testing::CTempFolder temp;
    const std::string spool = temp.path + "/spool";
    SendInto(spool, 3);
    // The documents are noted before the relay runs, because the relay removes what it delivers
    // and nothing would be left to compare with.
    const std::vector<std::string> spooled = Waiting(spool);
    ASSERT_EQ(spooled.size(), 3u);

    testing::CMosquittoBroker broker;
    broker.Start();
    // The subscriber is made before the relay starts: a broker does not pass on an ordinary
    // message to someone who subscribes after it was published.
    testing::CMqttSubscriber subscriber(broker.PahoUri(), metricsTopic);
    const auto result = RunProcess({VXMETRICS_RELAY_PATH, "--spool", spool, "--to", broker.Url(), "--once"}, {}, 60);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.err.find("relayed 3, left 0"), std::string::npos) << result.err;

    std::vector<std::string> arrived;
    for (const auto& message : subscriber.WaitForCount(3, std::chrono::seconds(20))) {
        EXPECT_EQ(message.topic, metricsTopic);
        arrived.push_back(message.payload);
    }
    // Only the contents are compared, not the order of arrival; `spooled` is sorted already.
    std::sort(arrived.begin(), arrived.end());
    EXPECT_EQ(arrived, spooled);
    EXPECT_TRUE(Waiting(spool).empty());
}

TEST(RelayToBroker, AMessageTheBrokerCannotCarryIsSetAsideAndTheRestFlow)
{
    // Each case plants one message among good ones. The loop below then expects the same outcome
    // of all: the message in bad/ with its reason beside it, and every other one delivered.
    struct Case {
        const char* name;
        std::string brokerConfiguration;
        // Puts the message the broker cannot carry in the spool, oldest of
        // all, and returns its path in bad/ once set aside; a file of the old
        // layout is set aside from the segment it was imported into: then
        // its bad/ folder and its name (its record's id).
        std::function<std::pair<std::string, std::string>(const std::string& spool)> plant;
        std::string reason; // its reason in bad/, or how that begins
        bool exact;
    };
    const Case cases[] = {
        {"a destination that a file may name but an MQTT topic may not", "",
         [](const std::string& spool) {
             // The plus sign is a wildcard in MQTT and may stand in a subscription but not in the
             // topic of a message. The body is a copy of a good document, so the destination alone
             // is the cause of the refusal.
             fs::create_directories(spool + "/a+b/new");
             std::ofstream(spool + "/a+b/new/00000000000000000001.1_x.0000000001") << Waiting(spool).at(0);
             return std::make_pair(spool + "/a+b/bad/", std::string("00000000000000000001.1_x.0000000001"));
         },
         "the target refused it: ", false},
        {"larger than the broker takes: it refuses it for good", "message_size_limit 4000",
         [](const std::string& spool) {
             std::string document = Waiting(spool).at(0);
             // The blanks go in before the last closing tag, so the document keeps its structure,
             // while the 5000 of them alone exceed the broker's limit of 4000.
             document.insert(document.rfind("</"), std::string(5000, ' '));
             testing::CTestSegmentWriter writer(spool, metricsTopic);
             writer.Append(document, "large-1");
             // The empty second string tells the loop that the first is the whole path of the file
             // set aside. In the other two cases the first is only the folder, and the loop has to
             // find the name itself.
             return std::make_pair(spool + "/" + metricsTopic + "/bad/" + writer.Stem() + ".0", std::string());
         },
         "the target refused it: Packet too large, reason code 149\n", true},
        {"a file of the old layout larger than the broker takes", "message_size_limit 4000",
         [](const std::string& spool) {
             const std::string name = "00000000000000000001.1_large.0000000001";
             std::string document = Waiting(spool).at(0);
             document.insert(document.rfind("</"), std::string(5000, ' '));
             testing::MakeOldSpool(spool, metricsTopic);
             testing::WriteOldMessage(spool + "/" + metricsTopic + "/new", name, document);
             return std::make_pair(spool + "/" + metricsTopic + "/bad/", std::string(name));
         },
         "the target refused it: Packet too large, reason code 149\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::CTempFolder temp;
        const std::string spool = temp.path + "/spool";
        SendInto(spool, 50);
        // Planting comes after SendInto because each case copies its document from one already
        // waiting; at(0) would throw on an empty spool.
        const auto [planted, importedId] = c.plant(spool);

        testing::CMosquittoBroker broker;
        broker.SetExtraConfiguration(c.brokerConfiguration);
        broker.Start();
        // The filter "#" matches the topics at every level, so a message that came through under
        // another topic than that of the metrics would be seen here too.
        testing::CMqttSubscriber subscriber(broker.PahoUri(), "#");
        // A window of 10 is smaller than the 51 messages, so they cannot all be in flight
        // together. The run has to get past the refused message to deliver the others.
        const auto result = RunProcess(
            {VXMETRICS_RELAY_PATH, "--spool", spool, "--to", broker.Url(), "--once", "--batch", "10"}, {}, 60);
        // Status 3 reports that something was set aside, even though everything else was
        // delivered. A run that only leaves a backlog ends with 4, as the test with the broker
        // down shows.
        EXPECT_EQ(result.status, 3) << result.err;
        EXPECT_NE(result.err.find("relayed 50, left 0, set aside 1, failed 0"), std::string::npos) << result.err;
        std::string setAside = planted;
        if (!importedId.empty()) {
            // The stretch of the import's segment that holds its record.
            const std::set<std::string> names = Names(planted);
            // Exactly two names are needed before the set is read from both ends. A name sorts
            // before the same name with a suffix, so the first is the record and the last its .why
            // file.
            ASSERT_EQ(names.size(), 2u) << "the record and its reason";
            setAside = planted + *names.begin();
            EXPECT_EQ(*names.rbegin(), *names.begin() + ".why");
            EXPECT_NE(ReadText(setAside).find(importedId), std::string::npos) << "its record's id is its name";
            // `planted` ends with a slash, so the first parent_path only drops that slash and the
            // second drops bad: S/a+b/bad/ becomes S/a+b/bad, then S/a+b. The original file must
            // be gone from new/ there, or the next run would import it again.
            EXPECT_FALSE(fs::exists(fs::path(planted).parent_path().parent_path() / "new" / importedId));
        }
        const std::string reason = ReadText(setAside + ".why");
        if (c.exact) {
            EXPECT_EQ(reason, c.reason);
        } else {
            // rfind with position 0 can match only at the start, so this tests a prefix. What
            // follows it in the reason is left open.
            EXPECT_EQ(reason.rfind(c.reason, 0), 0u) << reason;
        }
        // The reason was read from the file with its line break, so the relay's line on standard
        // error must carry the same words and end where they end.
        EXPECT_NE(result.err.find("set aside " + setAside + ": " + reason), std::string::npos) << result.err;
        EXPECT_TRUE(fs::exists(setAside));
        EXPECT_EQ(subscriber.WaitForCount(50, std::chrono::seconds(20)).size(), 50u);
        EXPECT_TRUE(Waiting(spool).empty());
    }
}

TEST(RelayToBroker, EachFileLeavesTheOldLayoutOnceItIsInTheLogBeforeAnyIsSent)
{
    constexpr int count = 3000;
    testing::CTempFolder temp;
    const std::string spool = temp.path + "/spool";
    SpoolNumberedFiles(spool, count);
    const std::string metrics = spool + "/" + metricsTopic;
    testing::CMosquittoBroker broker;
    broker.Start();
    testing::CMqttSubscriber subscriber(broker.PahoUri(), metricsTopic);

    // A window larger than the spool. The files are imported into the log
    // (and removed once their records are on stable storage) before the
    // relay sends anything: when the first message arrives no file is left,
    // and none waits for a confirmation.
    const std::string log = temp.path + "/relay.log";
    const pid_t relay = StartRelay({"--spool", spool, "--to", broker.Url(), "--once", "--batch", "5000"}, log);
    ASSERT_EQ(subscriber.WaitForCount(1, std::chrono::seconds(30)).size() >= 1, true) << ReadText(log);
    // This is looked at on the first arrival, while the relay may still be sending. An
    // implementation that removed each file only on its own confirmation would still have files
    // here.
    EXPECT_TRUE(Names(metrics + "/new").empty());
    EXPECT_TRUE(Names(metrics + "/cur").empty());
    EXPECT_EQ(testing::WaitProcess(relay, 60), 0) << ReadText(log);
    // The figure is written out in the text, so it has to change together with `count`.
    EXPECT_NE(ReadText(log).find("relayed 3000, left 0, set aside 0, failed 0"), std::string::npos) << ReadText(log);

    // The total waited for includes the message seen above. Exactly 0 to 2999 without a repeat
    // shows that importing neither dropped a file nor put one in the log twice.
    const auto [sequences, repeated] = Sequences(subscriber.WaitForCount(count, std::chrono::seconds(30)));
    EXPECT_EQ(sequences, FirstNumbers(count));
    EXPECT_EQ(repeated, 0u);
    EXPECT_TRUE(Names(metrics + "/new").empty());
    EXPECT_TRUE(Names(metrics + "/cur").empty());
}

TEST(RelayToBroker, TwoRelaysOnOneSpoolDeliverEveryMessageOnce)
{
    constexpr int count = 4000;
    // The two relays are held from the start until both are there, then let
    // go together. One imports the files into the log while the other waits
    // for it (one importer at a time); then the segment goes to the one that
    // takes it first. Together they deliver each message once, and both end
    // well.
    {
        testing::CTempFolder temp;
        const std::string spool = temp.path + "/spool";
        SpoolNumberedFiles(spool, count);
        testing::CMosquittoBroker broker;
        broker.Start();
        testing::CMqttSubscriber subscriber(broker.PahoUri(), metricsTopic);

        const std::vector<std::string> arguments = {"--spool", spool, "--to", broker.Url(), "--once"};
        const std::string logs[] = {temp.path + "/first.log", temp.path + "/second.log"};
        pid_t relays[2] = {};
        for (int i = 0; i < 2; ++i) {
            // Stopping each relay right after its start keeps the first from finishing before the
            // second exists. The stop may hit the shell or the relay it turns into; both have the
            // same pid, so SIGCONT resumes either.
            relays[i] = StartRelay(arguments, logs[i]);
            kill(relays[i], SIGSTOP);
        }
        for (const pid_t relay : relays) {
            kill(relay, SIGCONT);
        }
        unsigned long long total = 0;
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(testing::WaitProcess(relays[i], 120), 0) << ReadText(logs[i]);
            const std::string text = ReadText(logs[i]);
            // The last "relayed " in the log belongs to the closing summary. Skipping its 8
            // characters leaves the number in front, and stoull stops at the comma: "relayed 1500,
            // left 0" adds 1500.
            const std::size_t at = text.rfind("relayed ");
            ASSERT_NE(at, std::string::npos) << text;
            total += std::stoull(text.substr(at + 8));
        }
        // How the two share the work is left open, for example 1500 and 2500 or 4000 and 0. Only
        // the sum is fixed: a message that both counted would push it above 4000.
        EXPECT_EQ(total, static_cast<unsigned long long>(count));

        subscriber.WaitForCount(count, std::chrono::seconds(30));
        // A little longer, for any message that came twice.
        const auto [sequences, repeated] = Sequences(subscriber.WaitUntil(
            [](const std::vector<testing::CReceivedMessage>& all) { return all.size() > count; },
            std::chrono::milliseconds(500)));
        EXPECT_EQ(sequences, FirstNumbers(count));
        EXPECT_EQ(repeated, 0u);
        EXPECT_TRUE(Names(spool + "/" + metricsTopic + "/new").empty());
        EXPECT_TRUE(Names(spool + "/" + metricsTopic + "/cur").empty());
        EXPECT_TRUE(Waiting(spool).empty());
    }
}

TEST(RelayToBroker, WhatABrokerThatWentDidNotConfirmGoesBackAndNothingIsLost)
{
    constexpr int count = 10000;
    testing::CTempFolder temp;
    const std::string spool = temp.path + "/spool";
    SpoolNumberedFiles(spool, count);
    const std::string metrics = spool + "/" + metricsTopic;
    testing::CMosquittoBroker broker;
    broker.Start();
    testing::CMqttSubscriber subscriber(broker.PahoUri(), metricsTopic);

    const std::string log = temp.path + "/relay.log";
    // Without --once the relay keeps running when the spool is empty or the target fails, so it
    // can notice the outage. The short confirmation time brings its report well within the
    // deadline below.
    const pid_t relay =
        StartRelay({"--spool", spool, "--to", broker.Url(), "--confirm-ms", "500", "--poll-ms", "20"}, log);
    // A tenth is enough to show that messages flow, and leaves most of the 10000 still to go when
    // the broker stops.
    subscriber.WaitForCount(count / 10, std::chrono::seconds(20));
    broker.Stop(); // mid-run; it keeps what it took for the subscriber
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (ReadText(log).find(" is down: the target did not confirm delivery in time") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The loop above also ends at its deadline, so the text is looked for once more to tell a
    // report from a timeout.
    EXPECT_NE(ReadText(log).find(" is down: the target did not confirm delivery in time"), std::string::npos)
        << ReadText(log);
    // An orderly stop ends with status 0 although messages still wait. What was in flight must be
    // back in the log by then, without a claim left in cur/.
    kill(relay, SIGTERM);
    EXPECT_EQ(testing::WaitProcess(relay, 30), 0) << ReadText(log);
    EXPECT_TRUE(Names(metrics + "/cur").empty()) << "a claim was left behind";
    // Imported into the log whole; what was not confirmed waits there.
    EXPECT_TRUE(Names(metrics + "/new").empty());
    // If nothing waited, the second half would have nothing to deliver and would prove nothing, so
    // the test ends here.
    ASSERT_FALSE(Waiting(spool).empty()) << "everything was relayed before the broker went";

    // What the relay removed, the broker had confirmed: with the broker back,
    // it and what waits in the spool make every message.
    broker.Start();
    const auto rest = RunProcess({VXMETRICS_RELAY_PATH, "--spool", spool, "--to", broker.Url(), "--once"}, {}, 60);
    EXPECT_EQ(rest.status, 0) << rest.err;
    std::set<int> arrived;
    // The index of the first message not yet examined, kept between calls of the predicate. Each
    // call parses only what is new, which relies on the list growing at its end.
    std::size_t looked = 0;
    // The wait is for 10000 different numbers, not for 10000 messages. A message that the broker
    // took but had not confirmed may come twice, and such repeats must not end the wait early;
    // they are not counted as a failure either.
    subscriber.WaitUntil(
        [&](const std::vector<testing::CReceivedMessage>& messages) {
            for (; looked < messages.size(); ++looked) {
                arrived.insert(testing::SequenceOf(messages[looked].payload));
            }
            return arrived.size() >= static_cast<std::size_t>(count);
        },
        std::chrono::seconds(30));
    EXPECT_EQ(arrived, FirstNumbers(count));
}

TEST(RelayToBroker, BrokerDownLeavesTheSpoolAsItWas)
{
    testing::CTempFolder temp;
    const std::string spool = temp.path + "/spool";
    SendInto(spool, 2);
    const std::vector<std::string> spooled = Waiting(spool);
    // A port just found free is one where nobody should be listening, so the connection is refused
    // at once. The question mark already begins the URL's options, which is why a further option
    // is added below with an ampersand.
    const std::string target = "mqtt://127.0.0.1:" + std::to_string(testing::FreeLoopbackPort()) + "?exit_flush_ms=200";
    // The target's own exit spool would store the messages a second time,
    // under the state folder: it must keep nothing.
    const std::string stateHome = temp.path + "/state";
    const auto result = RunProcess(
        {VXMETRICS_RELAY_PATH, "--spool", spool, "--to", target, "--once", "--confirm-ms", "1000"},
        {"XDG_STATE_HOME=" + stateHome}, 60);
    EXPECT_EQ(result.status, 4) << result.err; // a backlog: what waits can still be delivered
    EXPECT_NE(result.err.find("left 2"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("vxmetrics-relay: the target did not confirm delivery in time: cannot connect to " +
                              target + ": TCP/TLS connect failure\n"),
              std::string::npos)
        << result.err;
    // The documents themselves are compared, not just their number, so a failed attempt may
    // neither remove nor alter one.
    EXPECT_EQ(Waiting(spool), spooled);
    EXPECT_FALSE(fs::exists(stateHome)) << "the relay's target spooled at its exit";

    // A target with a spool of its own would be a second store besides the relay's. The relay
    // turns it down with status 2, the status of a usage error, and leaves the spool untouched.
    const auto withSpool = RunProcess({VXMETRICS_RELAY_PATH, "--spool", spool, "--to", target + "&spool=" + stateHome,
                                       "--once"});
    EXPECT_EQ(withSpool.status, 2) << withSpool.err;
    EXPECT_EQ(Waiting(spool), spooled);
}

// `count` numbered metric documents, as the library renders them.
std::vector<std::string> NumberedDocuments(int count)
{
    messaging::UseTransport("memory:");
    messaging::TakeSentMessages();
    std::vector<std::string> documents;
    for (int sequence = 0; sequence < count; ++sequence) {
        // An EXPECT is used here because this function returns a value, and the ASSERT macros need
        // one that returns void.
        EXPECT_TRUE(testing::NumberedMetric(sequence).SendMetricsValue().succeeded);
        // The messages are collected in portions, so the transport never holds more than 1000. For
        // 3200 metrics that is after sequences 999, 1999 and 2999 and, through the second
        // condition, after the last one, 3199. With one message for each send, a document's index
        // is its sequence.
        if (sequence % 1000 == 999 || sequence == count - 1) {
            for (const messaging::SentMessage& sent : messaging::TakeSentMessages()) {
                documents.emplace_back(sent.contents.begin(), sent.contents.end()); // ASCII
            }
        }
    }
    return documents;
}

// An id that can be worked out from the sequence alone: IdOf(0) ends in -1. The tests can so check
// the id of an arrived message from its payload, without keeping a table.
std::string IdOf(int sequence) { return "0123456789abcdef0123456789abcdef-" + std::to_string(sequence + 1); }

TEST(RelayToBroker, ARelayKilledAtRandomMomentsLosesNothingAndRepeatsOnlyWhatWasInFlight)
{
    constexpr int rounds = 50;
    constexpr int perRound = 120;
    // Passed to the relay as --batch, and the basis of the limit on repeats at the end: 50 rounds
    // with at most 20 each allow 1000 among 6000 messages.
    constexpr int window = 20;
    const std::vector<std::string> documents = NumberedDocuments(rounds * perRound);
    testing::CTempFolder temp;
    const std::string spool = temp.path + "/spool";
    testing::CMosquittoBroker broker;
    broker.Start();
    testing::CMqttSubscriber subscriber(broker.PahoUri(), metricsTopic);
    const std::vector<std::string> arguments = {"--spool", spool, "--to", broker.Url(), "--batch",
                                                std::to_string(window)};
    // A fixed seed repeats the same series of lifetimes in every run. The moment at which a relay
    // dies still varies with the machine.
    std::mt19937 random(20261225);
    std::unique_ptr<testing::CTestSegmentWriter> writer;
    int written = 0;
    // `written` runs on across rounds and writers, so each document is appended once and in order.
    // Two calls of 60 in each of 50 rounds use up exactly the 6000 documents; changing one number
    // without the others would run past the end or leave some out.
    const auto append = [&](int count) {
        for (int i = 0; i < count; ++i, ++written) {
            writer->Append(documents[static_cast<std::size_t>(written)], IdOf(written));
        }
    };
    for (int round = 0; round < rounds; ++round) {
        // A writer runs all along; now and then it ends and another begins,
        // so that segments are finished and removed while relays die.
        if (round % 8 == 0) {
            // The new writer is constructed before the assignment destroys the old one, so both
            // exist for a moment. This happens in rounds 0, 8, 16 and so on up to 48.
            writer = std::make_unique<testing::CTestSegmentWriter>(spool, metricsTopic);
        }
        append(perRound / 2);
        const pid_t relay = StartRelay(arguments, temp.path + "/relay.log");
        // The lifetime is split around the second append: 45 ms becomes 22 before it and 23 after
        // it. Some relays so die while starting and others while sending.
        const int lifetime = std::uniform_int_distribution<int>(5, 90)(random);
        std::this_thread::sleep_for(std::chrono::milliseconds(lifetime / 2));
        append(perRound / 2); // streamed from the live tail
        std::this_thread::sleep_for(std::chrono::milliseconds(lifetime - lifetime / 2));
        kill(relay, SIGKILL);
        // 128 plus the signal number, here 137, says that the signal ended the process. Any other
        // status would mean that the relay had stopped by itself. Waiting also ensures that no two
        // relays overlap.
        ASSERT_EQ(testing::WaitProcess(relay, 20), 128 + SIGKILL) << ReadText(temp.path + "/relay.log");
    }
    // The last writer has to end before the final run. Its segment is then finished, and the relay
    // can remove it once all is delivered, as the check for an empty log/ requires.
    writer.reset();
    const auto drained = RunProcess({VXMETRICS_RELAY_PATH, "--spool", spool, "--to", broker.Url(), "--once"});
    EXPECT_EQ(drained.status, 0) << drained.err;

    const int count = rounds * perRound;
    subscriber.WaitForCount(count, std::chrono::seconds(30));
    // A predicate that is never true makes this wait its full 300 ms, so that late repeats are
    // counted too.
    const std::vector<testing::CReceivedMessage> arrived = subscriber.WaitUntil(
        [](const std::vector<testing::CReceivedMessage>&) { return false; }, std::chrono::milliseconds(300));
    const auto [sequences, repeated] = Sequences(arrived);
    EXPECT_EQ(sequences, FirstNumbers(count)) << "lost";
    // A relay killed sends again at most what it had in flight: its window.
    EXPECT_LE(repeated, static_cast<std::size_t>(rounds * window));
    // Every arrival is checked, repeats included. A constant id is what lets a receiver recognise
    // the second copy of a message.
    for (const testing::CReceivedMessage& message : arrived) {
        EXPECT_EQ(message.messageId, IdOf(testing::SequenceOf(message.payload))) << "a repeat without its id";
    }
    EXPECT_TRUE(Names(spool + "/" + metricsTopic + "/log").empty()) << "a segment done was left behind";
    EXPECT_TRUE(Names(spool + "/" + metricsTopic + "/bad").empty());
}

TEST(RelayToBroker, FilesOfTheOldLayoutAreNotHeldByARelayThatWasKilled)
{
    constexpr int count = 3000;
    testing::CTempFolder temp;
    const std::string spool = temp.path + "/spool";
    SpoolNumberedFiles(spool, count);
    const std::string metrics = spool + "/" + metricsTopic;
    // Half of them claimed into cur/ by a relay of the version before the
    // log that was killed a moment ago.
    for (int sequence = 0; sequence < count; sequence += 2) {
        // The step of two moves the even sequences, 1500 of the 3000, and leaves the odd ones in
        // new/. The next relay therefore finds messages in both folders.
        fs::rename(metrics + "/new/" + OldFileName(sequence), metrics + "/cur/" + OldFileName(sequence));
    }
    testing::CMosquittoBroker broker;
    broker.Start();
    testing::CMqttSubscriber subscriber(broker.PahoUri(), metricsTopic);
    // Relays killed with SIGKILL while they import and send.
    std::mt19937 random(20261226);
    const std::string log = temp.path + "/relay.log";
    // Lifetimes of 2 to 40 ms spread the kills over the start, the import and the sending. A file
    // may then be caught between being written to the log and being removed.
    for (int round = 0; round < 8; ++round) {
        const pid_t relay = StartRelay({"--spool", spool, "--to", broker.Url(), "--batch", "50"}, log);
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(2, 40)(random)));
        kill(relay, SIGKILL);
        ASSERT_EQ(testing::WaitProcess(relay, 20), 128 + SIGKILL) << ReadText(log);
    }
    // The next relay delivers every one at once (the default --reclaim-after
    // is 600 s): nothing waits for a claim to grow stale.
    const auto rest = RunProcess({VXMETRICS_RELAY_PATH, "--spool", spool, "--to", broker.Url(), "--once"}, {}, 60);
    EXPECT_EQ(rest.status, 0) << rest.err;
    // The number relayed is left out of the text, since it depends on how many the killed relays
    // had already delivered.
    EXPECT_NE(rest.err.find(", left 0, set aside 0, failed 0"), std::string::npos) << rest.err;
    subscriber.WaitForCount(count, std::chrono::seconds(30));
    const std::vector<testing::CReceivedMessage> arrived = subscriber.WaitUntil(
        [](const std::vector<testing::CReceivedMessage>&) { return false; }, std::chrono::milliseconds(300));
    // Only the set of numbers is checked. Repeats are allowed after a kill, and this test puts no
    // limit on them.
    EXPECT_EQ(Sequences(arrived).first, FirstNumbers(count)) << "lost";
    for (const testing::CReceivedMessage& message : arrived) {
        // The import keeps the old file's name as the message id, so copies sent before and after
        // a kill carry the same one.
        EXPECT_EQ(message.messageId, OldFileName(testing::SequenceOf(message.payload))) << "a repeat without its id";
    }
    for (const char* folder : {"/new", "/cur", "/log", "/bad"}) {
        EXPECT_TRUE(Names(metrics + folder).empty()) << folder;
    }
}

TEST(RelayToBroker, TwoRelaysOnOneLogNeverSendARecordTwice)
{
    constexpr int segments = 8;
    constexpr int perSegment = 400;
    constexpr int count = segments * perSegment;
    const std::vector<std::string> documents = NumberedDocuments(count);
    testing::CTempFolder temp;
    const std::string spool = temp.path + "/spool";
    for (int segment = 0; segment < segments; ++segment) {
        // The writer lives for one turn of the loop, so each segment is finished before the next
        // begins and before a relay starts. Segment 1, for example, holds sequences 400 to 799.
        testing::CTestSegmentWriter writer(spool, metricsTopic);
        for (int i = segment * perSegment; i < (segment + 1) * perSegment; ++i) {
            writer.Append(documents[static_cast<std::size_t>(i)], IdOf(i));
        }
    }
    testing::CMosquittoBroker broker;
    broker.Start();
    testing::CMqttSubscriber subscriber(broker.PahoUri(), metricsTopic);
    const std::vector<std::string> arguments = {"--spool", spool, "--to", broker.Url(), "--once"};
    const std::string logs[] = {temp.path + "/first.log", temp.path + "/second.log"};
    pid_t relays[2] = {};
    for (int i = 0; i < 2; ++i) {
        // Started, held and released together as in the test with files. Here nothing has to be
        // imported, so the relays compete for the segments from the start.
        relays[i] = StartRelay(arguments, logs[i]);
        kill(relays[i], SIGSTOP);
    }
    for (const pid_t relay : relays) {
        kill(relay, SIGCONT);
    }
    unsigned long long total = 0;
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(testing::WaitProcess(relays[i], 120), 0) << ReadText(logs[i]);
        const std::string text = ReadText(logs[i]);
        const std::size_t at = text.rfind("relayed ");
        ASSERT_NE(at, std::string::npos) << text;
        total += std::stoull(text.substr(at + 8));
    }
    EXPECT_EQ(total, static_cast<unsigned long long>(count));
    subscriber.WaitForCount(count, std::chrono::seconds(30));
    // The predicate waits for one message more than expected and returns early if a repeat turns
    // up. `count` is constexpr, which lets the lambda use it without a capture; a value known only
    // at run time would need one.
    const auto [sequences, repeated] = Sequences(subscriber.WaitUntil(
        [](const std::vector<testing::CReceivedMessage>& all) { return all.size() > count; },
        std::chrono::milliseconds(500)));
    EXPECT_EQ(sequences, FirstNumbers(count));
    EXPECT_EQ(repeated, 0u);
    EXPECT_TRUE(Names(spool + "/" + metricsTopic + "/log").empty());
}

TEST(SendToBroker, SaysKeptOnlyForWhatWasKeptAndWhy)
{
    testing::CTempFolder temp;
    const std::string down = "mqtt://127.0.0.1:" + std::to_string(testing::FreeLoopbackPort()) + "?exit_flush_ms=300";
    // Both halves of the test send the same metric, so the spool named in the URL is the only
    // thing that differs between them.
    const auto send = [](const std::string& url) {
        return RunProcess({VXMETRICS_SEND_PATH, "--domain", "NETWORK", "--system", "edge", "--instance", "r1",
                           "--context", "packets", "--group-contact", "noc", "--value", "1", "--transport", url});
    };
    const std::string kept = down + "&spool=" + temp.path + "/spool";
    const auto keptResult = send(kept);
    EXPECT_EQ(keptResult.status, 0) << keptResult.err;
    EXPECT_EQ(keptResult.err, "vxmetrics-send: delivery not yet confirmed (waited 300 ms for a connection to " + kept +
                                  "; last error: cannot connect to " + kept +
                                  ": TCP/TLS connect failure); the metric is kept in the spool for vxmetrics-relay "
                                  "to deliver\n");
    EXPECT_EQ(Waiting(temp.path + "/spool").size(), 1u);

    // A spool that cannot take it: not kept, and said so.
    std::ofstream(temp.path + "/file") << "x";
    // A regular file stands where a folder is needed, so the spool below it cannot be made. This
    // fails whatever the user's rights are, which removing write permission would not achieve for
    // root.
    const std::string lost = down + "&spool=" + temp.path + "/file/spool";
    const auto lostResult = send(lost);
    // A metric that is kept counts as success and gives 0; one that is neither delivered nor
    // stored gives 3, so a script can tell the two apart.
    EXPECT_EQ(lostResult.status, 3) << lostResult.err;
    EXPECT_EQ(lostResult.err, "vxmetrics-send: the metric was not delivered (waited 300 ms for a connection to " +
                                  lost + "): 1 messages not yet delivered to " + lost +
                                  " could not be stored either: cannot store the message in the spool folder " +
                                  temp.path + "/file/spool: " + temp.path +
                                  "/file/spool cannot be opened: Not a directory\n");
}

} // namespace
} // namespace qel
