/*
 * Runs a mosquitto process out of a temporary folder and follows it by its process id. The
 * constructor makes the files the kind needs and picks a port; Start writes the configuration,
 * spawns the broker and polls the port until it accepts; Stop ends the process and clears the id.
 * The folder outlives a Stop, so a restart finds the same password file, certificates and log. A
 * port found taken is dealt with inside Start, through the two functions it gives
 * StartMovingOffTakenPorts.
 */
#include "support/mosquitto_broker.h"

#include "support/broker_start.h"
#include "support/process.h"
#include "support/test_certificates.h"

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#ifndef VXMETRICS_MQTT_TEST_FILES
#error "VXMETRICS_MQTT_TEST_FILES must name the folder with mosquitto.conf.in"
#endif

namespace qel::testing {

namespace {

constexpr std::chrono::seconds startTimeout{15};
constexpr int stopTimeoutSeconds = 10;

// Returns an empty string when the file cannot be opened, so callers that need the contents must
// check for that.
std::string ReadFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
    // Flushes before checking, because a full disk may only show once the buffered text is written
    // out.
    if (!file.flush()) {
        throw std::runtime_error("cannot write " + path);
    }
}

std::string Replaced(std::string text, const std::map<std::string, std::string>& values)
{
    for (const auto& value : values) {
        const std::string placeholder = "@" + value.first + "@";
        // The search resumes behind the inserted value, so a value holding its own placeholder
        // cannot loop for ever. In "port @PORT@" the match is at 5; with the value 1884 the text
        // becomes "port 1884" and the search goes on at 9.
        for (std::size_t at = text.find(placeholder); at != std::string::npos;
             at = text.find(placeholder, at + value.second.size())) {
            text.replace(at, placeholder.size(), value.second);
        }
    }
    return text;
}

std::string UserName()
{
    const passwd* entry = getpwuid(geteuid());
    return entry != nullptr && entry->pw_name != nullptr ? entry->pw_name : "root";
}

} // namespace

CMosquittoBroker::CMosquittoBroker(Kind kind) : kind(kind)
{
    if (kind == Kind::password) {
        MakePasswordFile();
    }
    if (kind == Kind::tls) {
        MakeTestCertificates(folder.path, "IP:127.0.0.1");
    }
    port = PickBrokerPort();
}

CMosquittoBroker::~CMosquittoBroker() { Stop(); }

std::string CMosquittoBroker::Url() const
{
    return std::string(kind == Kind::tls ? "mqtts" : "mqtt") + "://127.0.0.1:" + std::to_string(port);
}

std::string CMosquittoBroker::Ipv6Url() const
{
    return "mqtt://[::1]:" + std::to_string(port);
}

std::string CMosquittoBroker::PahoUri() const
{
    return std::string(kind == Kind::tls ? "ssl" : "tcp") + "://127.0.0.1:" + std::to_string(port);
}

std::string CMosquittoBroker::Log() const { return ReadFile(folder.path + "/mosquitto.log"); }

void CMosquittoBroker::MakePasswordFile() const
{
    RunChecked({"mosquitto_passwd", "-b", "-c", folder.path + "/passwords", user, password});
}

void CMosquittoBroker::WriteConfiguration() const
{
    const std::string& dir = folder.path;
    std::map<std::string, std::string> values = {
        {"USER", UserName()},
        {"PORT", std::to_string(port)},
        {"FOLDER", dir},
        {"ALLOW_ANONYMOUS", kind == Kind::password ? "false" : "true"},
        {"PASSWORD_FILE", kind == Kind::password ? "password_file " + dir + "/passwords" : ""},
        {"EXTRA", (ipv6Loopback ? "listener " + std::to_string(port) + " ::1\n" : std::string()) + extraConfiguration},
        {"TLS", kind == Kind::tls ? "cafile " + dir + "/ca.crt\ncertfile " + dir + "/server.crt\nkeyfile " + dir +
                                        "/server.key"
                                  : ""},
    };
    const std::string templatePath = std::string(VXMETRICS_MQTT_TEST_FILES) + "/mosquitto.conf.in";
    const std::string text = ReadFile(templatePath);
    // ReadFile gives no error of its own, so an empty template counts as unreadable.
    if (text.empty()) {
        throw std::runtime_error("cannot read " + templatePath);
    }
    WriteFile(dir + "/mosquitto.conf", Replaced(text, values));
}

void CMosquittoBroker::Launch()
{
    // Written anew for each launch, since the port, the IPv6 listener and the extra lines may have
    // changed since the last one.
    WriteConfiguration();
    // mosquitto lives in /usr/sbin, which a user's PATH may lack.
    const std::string program = access("/usr/sbin/mosquitto", X_OK) == 0 ? "/usr/sbin/mosquitto" : "mosquitto";
    // The broker ends with the test, however the test ends.
    process = SpawnService({program, "-c", folder.path + "/mosquitto.conf"}, {}, folder.path + "/mosquitto.log", SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + startTimeout;
    // The broker counts as started only when each address it was asked to listen on accepts a
    // connection.
    while (!LoopbackAccepts(port) || (ipv6Loopback && !Ipv6LoopbackAccepts(port))) {
        // A broker that exits at once, for instance over a taken port, is noticed here without
        // waiting out the 15 seconds.
        if (HasEnded(process) || std::chrono::steady_clock::now() > deadline) {
            // Stop clears the process id, so that another launch can follow; the log stays in the
            // folder for the message.
            Stop();
            throw std::runtime_error("mosquitto did not start on 127.0.0.1:" + std::to_string(port) +
                                     "; its log:\n" + Log());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void CMosquittoBroker::Start()
{
    // IsRunning looks only at the stored id. After a broker has died by itself, Stop must run
    // before Start launches a new one.
    if (IsRunning()) {
        return;
    }
    // A restart tries its port again for a moment first: a client's socket
    // may hold it briefly (a connection attempt while the broker was down
    // can get the port itself as its own), and the clients look for the
    // broker there.
    int sameAgain = everStarted ? 5 : 0;
    StartMovingOffTakenPorts(
        [this] {
            Launch();
            // Reached only when Launch did not throw, so a failed first start is not treated as a
            // restart.
            everStarted = true;
        },
        [this, &sameAgain] {
            // After an earlier start the first five calls keep the port and wait 200 ms each,
            // about a second in all, and the sixth picks a new port. On a first start sameAgain is
            // 0 and the first call already moves on.
            if (sameAgain-- > 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            } else {
                port = PickBrokerPort();
            }
        },
        4 + sameAgain);
}

void CMosquittoBroker::Stop()
{
    // Makes a second Stop harmless, such as the destructor's after an explicit one.
    if (process <= 0) {
        return;
    }
    EndProcess(process, SIGTERM, stopTimeoutSeconds); // SIGKILL after that
    process = -1;
}

} // namespace qel::testing
