/*
 * Runs mosquitto as a child process on a loopback port. Start calls Launch up to three times; each
 * call writes the configuration, forks, and polls until the port accepts a connection, the child
 * ends or the time is up. The child's output goes to mosquitto.log, from which Start learns
 * whether a taken port was the cause. The member process holds the child's pid while there is one
 * to signal or reap, and -1 otherwise.
 */
#include "mqtt_broker.h"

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
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

namespace qel::bench {

namespace {

constexpr std::chrono::seconds startTimeout{15};
constexpr std::chrono::seconds stopTimeout{10};

// One listener on loopback. Nothing is kept on disk: every run starts from an
// empty broker. The default in-flight window (20, which is also the receive
// maximum the broker announces) is left as a deployment would have it; the
// queues are made deep enough that a subscriber falling behind loses nothing
// (0, "no limit", is mishandled by several mosquitto 2.0 releases).
std::string Configuration(const std::string& user, int port)
{
    // Start depends on the log lines here: stderr ends up in mosquitto.log through Launch, and
    // without errors logged a taken port could not be told from other failures.
    return "# Written by the vxmetrics benchmarks.\n"
           "user " + user + "\n"
           "per_listener_settings false\n"
           "allow_anonymous true\n"
           "listener " + std::to_string(port) + " 127.0.0.1\n"
           "persistence false\n"
           "max_queued_messages 1000000\n"
           "max_queued_bytes 0\n"
           "set_tcp_nodelay true\n"
           "log_dest stderr\n"
           "log_type error\n"
           "log_type warning\n";
}

// mosquitto changes to the configured user only when started as root; naming the effective user
// keeps it the same user either way.
std::string UserName()
{
    const passwd* entry = getpwuid(geteuid());
    return entry != nullptr && entry->pw_name != nullptr ? entry->pw_name : "root";
}

// A completed TCP connect is the whole test: no MQTT is spoken, and the connection is closed at
// once.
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

} // namespace

CScratchFolder::CScratchFolder(const std::string& stem)
{
    std::string pattern = (std::filesystem::temp_directory_path() / ("vxmetrics-bench-" + stem + "-XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot make a scratch folder like " + pattern);
    }
    path = pattern;
}

CScratchFolder::~CScratchFolder()
{
    // With an error_code, remove_all reports a failed removal there instead of throwing out of the
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

int FreeLoopbackPort()
{
    const int socketFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socketFd < 0) {
        throw std::runtime_error("cannot make a socket to find a free port");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Port 0 lets the kernel choose a free port; getsockname then reads back which one it bound.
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

CBenchBroker::CBenchBroker() : folder("broker"), port(FreeLoopbackPort()) {}

// Stop runs before the members are destroyed, so the broker has ended by the time its folder is
// removed.
CBenchBroker::~CBenchBroker() { Stop(); }

std::string CBenchBroker::Url() const { return "mqtt://127.0.0.1:" + std::to_string(port); }

std::string CBenchBroker::PahoUri() const { return "tcp://127.0.0.1:" + std::to_string(port); }

// Gives an empty string while there is no log file yet.
std::string CBenchBroker::Log() const
{
    std::ifstream file(folder.Path() + "/mosquitto.log", std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// Returns false if the broker ends early or does not accept within startTimeout; throws if the
// configuration cannot be written or the fork fails.
bool CBenchBroker::Launch()
{
    const std::string configuration = folder.Path() + "/mosquitto.conf";
    {
        std::ofstream file(configuration, std::ios::binary | std::ios::trunc);
        file << Configuration(UserName(), port);
        // Flushed and checked before the fork, so that the broker never reads a half-written
        // configuration.
        if (!file.flush()) {
            throw std::runtime_error("cannot write " + configuration);
        }
    }
    const std::string log = folder.Path() + "/mosquitto.log";
    // The paths and arguments are built before the fork, so the child has no strings to put
    // together.
    const char* const argv[] = {"mosquitto", "-c", configuration.c_str(), nullptr};
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child < 0) {
        throw std::runtime_error("cannot fork to start mosquitto");
    }
    if (child == 0) {
        // The broker ends with the benchmark, however that ends.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // Had the parent ended before prctl took effect, no signal would ever come, so the child
        // leaves by itself.
        if (getppid() != parent) {
            _exit(127);
        }
        const int logFd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (logFd >= 0) {
            // The duplicates do not inherit O_CLOEXEC, so they stay open across the exec while
            // logFd closes.
            dup2(logFd, STDOUT_FILENO);
            dup2(logFd, STDERR_FILENO);
        }
        // mosquitto lives in /usr/sbin, which a user's PATH may lack.
        execvp(argv[0], const_cast<char* const*>(argv));
        execv("/usr/sbin/mosquitto", const_cast<char* const*>(argv));
        // Reached only if both execs failed; _exit skips the exit handlers and stdio buffers
        // copied from the parent.
        _exit(127);
    }
    process = child;
    const auto deadline = std::chrono::steady_clock::now() + startTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // Looked at before the port: if the broker has ended because another program holds the
        // port, that program's accepting must not pass for success.
        if (waitpid(process, &status, WNOHANG) == process) {
            process = -1;
            return false;
        }
        if (Accepts(port)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Stop();
    return false;
}

void CBenchBroker::Start()
{
    if (process > 0) {
        return;
    }
    // Another program may take the port between our look and the broker's
    // bind; then try another one.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (Launch()) {
            return;
        }
        // Only a taken port is worth another attempt; any other cause ends the loop.
        if (Log().find("Address already in use") == std::string::npos) {
            break;
        }
        // The port can change here, so Port, Url and PahoUri are to be read after Start.
        port = FreeLoopbackPort();
    }
    throw std::runtime_error("mosquitto did not start on 127.0.0.1:" + std::to_string(port) + "; its log:\n" + Log());
}

void CBenchBroker::Stop()
{
    // Also guards the kill below: a pid of -1 would signal every process the user may signal.
    if (process <= 0) {
        return;
    }
    kill(process, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + stopTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (waitpid(process, nullptr, WNOHANG) == process) {
            process = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(process, SIGKILL);
    // SIGKILL cannot be caught, so this wait has no time limit; it reaps the child.
    waitpid(process, nullptr, 0);
    process = -1;
}

} // namespace qel::bench
