#include "support/mosquitto_broker.h"

#include "support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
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
constexpr int toolTimeoutSeconds = 60;

std::string ReadFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
    if (!file.flush()) {
        throw std::runtime_error("cannot write " + path);
    }
}

std::string Replaced(std::string text, const std::map<std::string, std::string>& values)
{
    for (const auto& value : values) {
        const std::string placeholder = "@" + value.first + "@";
        for (std::size_t at = text.find(placeholder); at != std::string::npos;
             at = text.find(placeholder, at + value.second.size())) {
            text.replace(at, placeholder.size(), value.second);
        }
    }
    return text;
}

void RunTool(const std::vector<std::string>& arguments)
{
    const CProcessResult result = RunProcess(arguments, {}, toolTimeoutSeconds);
    if (result.status != 0) {
        std::string line;
        for (const std::string& argument : arguments) {
            line += (line.empty() ? "" : " ") + argument;
        }
        throw std::runtime_error("\"" + line + "\" failed (status " + std::to_string(result.status) +
                                 "): " + result.err + result.out);
    }
}

bool Accepts(int port)
{
    const int socketFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socketFd < 0) {
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = connect(socketFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(socketFd);
    return connected;
}

// Connects to [::1]:port when `port` is not 0, binds [::1]:0 when it is.
bool Ipv6LoopbackTakes(int port)
{
    const int socketFd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socketFd < 0) {
        return false;
    }
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(static_cast<std::uint16_t>(port));
    address.sin6_addr = in6addr_loopback;
    const auto* raw = reinterpret_cast<const sockaddr*>(&address);
    const bool taken = port != 0 ? connect(socketFd, raw, sizeof address) == 0 : bind(socketFd, raw, sizeof address) == 0;
    close(socketFd);
    return taken;
}

std::string UserName()
{
    const passwd* entry = getpwuid(geteuid());
    return entry != nullptr && entry->pw_name != nullptr ? entry->pw_name : "root";
}

} // namespace

int FreeLoopbackPort()
{
    const int socketFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socketFd < 0) {
        throw std::runtime_error("cannot make a socket to find a free port");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = 0;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(socketFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(socketFd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(socketFd);
        throw std::runtime_error("cannot bind 127.0.0.1:0 to find a free port");
    }
    close(socketFd);
    return ntohs(address.sin_port);
}

bool HasIpv6Loopback() { return Ipv6LoopbackTakes(0); }

CMosquittoBroker::CMosquittoBroker(Kind kind) : kind(kind)
{
    if (kind == Kind::password) {
        MakePasswordFile();
    }
    if (kind == Kind::tls) {
        MakeCertificates();
    }
    port = FreeLoopbackPort();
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
    RunTool({"mosquitto_passwd", "-b", "-c", folder.path + "/passwords", user, password});
}

void CMosquittoBroker::MakeCertificates() const
{
    const std::string& dir = folder.path;
    const auto newKey = [](const std::string& keyFile) {
        return std::vector<std::string>{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                        "-nodes",  "-keyout", keyFile};
    };
    const auto joined = [](std::vector<std::string> first, const std::vector<std::string>& second) {
        first.insert(first.end(), second.begin(), second.end());
        return first;
    };
    // Two self-signed authorities, and a server certificate for 127.0.0.1
    // signed by the first.
    for (const std::string name : {"ca", "wrong-ca"}) {
        RunTool(joined(joined({"openssl", "req", "-x509"}, newKey(dir + "/" + name + ".key")),
                       {"-out", dir + "/" + name + ".crt", "-days", "2", "-subj", "/CN=vxmetrics test " + name}));
    }
    RunTool(joined(joined({"openssl", "req"}, newKey(dir + "/server.key")),
                   {"-out", dir + "/server.csr", "-subj", "/CN=127.0.0.1"}));
    WriteFile(dir + "/server.ext", "subjectAltName=IP:127.0.0.1\n");
    RunTool({"openssl", "x509", "-req", "-in", dir + "/server.csr", "-CA", dir + "/ca.crt", "-CAkey", dir + "/ca.key",
             "-CAcreateserial", "-out", dir + "/server.crt", "-days", "2", "-extfile", dir + "/server.ext"});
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
    if (text.empty()) {
        throw std::runtime_error("cannot read " + templatePath);
    }
    WriteFile(dir + "/mosquitto.conf", Replaced(text, values));
}

bool CMosquittoBroker::Launch()
{
    WriteConfiguration();
    const std::string configuration = folder.path + "/mosquitto.conf";
    const std::string log = folder.path + "/mosquitto.log";
    const char* const argv[] = {"mosquitto", "-c", configuration.c_str(), nullptr};
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child < 0) {
        throw std::runtime_error("cannot fork to start mosquitto");
    }
    if (child == 0) {
        // The broker ends with the test, however the test ends.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) {
            _exit(127);
        }
        const int logFd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (logFd >= 0) {
            dup2(logFd, STDOUT_FILENO);
            dup2(logFd, STDERR_FILENO);
        }
        // mosquitto lives in /usr/sbin, which a user's PATH may lack.
        execvp(argv[0], const_cast<char* const*>(argv));
        execv("/usr/sbin/mosquitto", const_cast<char* const*>(argv));
        _exit(127);
    }
    process = child;
    const auto deadline = std::chrono::steady_clock::now() + startTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (waitpid(process, &status, WNOHANG) == process) {
            process = -1;
            return false;
        }
        if (Accepts(port) && (!ipv6Loopback || Ipv6LoopbackTakes(port))) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Stop();
    return false;
}

void CMosquittoBroker::Start()
{
    if (IsRunning()) {
        return;
    }
    // Another program may take the port between our look and the broker's
    // bind; the first start may then move to another port, later ones not.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (Launch()) {
            everStarted = true;
            return;
        }
        if (everStarted || Log().find("Address already in use") == std::string::npos) {
            break;
        }
        port = FreeLoopbackPort();
    }
    throw std::runtime_error("mosquitto did not start on 127.0.0.1:" + std::to_string(port) + "; its log:\n" + Log());
}

void CMosquittoBroker::Stop()
{
    if (process <= 0) {
        return;
    }
    kill(process, SIGTERM);
    WaitProcess(process, stopTimeoutSeconds); // SIGKILL after that
    process = -1;
}

} // namespace qel::testing
