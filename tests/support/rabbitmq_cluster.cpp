#include "support/rabbitmq_cluster.h"

#include "support/amqp_connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace qel::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Three nodes boot in about 5 s each when the machine is idle; much longer
// when a parallel test run shares two cores.
constexpr std::chrono::seconds startTimeout{180};
constexpr int stopTimeoutSeconds = 60;
constexpr int controlTimeoutSeconds = 60;
constexpr int toolTimeoutSeconds = 60;
constexpr int startAttempts = 2;

// The Debian package keeps its own scripts here; the ones in /usr/sbin switch
// to the rabbitmq user, who could not use the test's folder.
const char* const packageFolder = "/usr/lib/rabbitmq/lib";

std::string ReadFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& text, mode_t mode = 0600)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    bool written = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0) {
        written = close(fd) == 0 && written;
    }
    if (!written) {
        throw std::runtime_error("cannot write " + path);
    }
}

std::string CommandLine(const std::vector<std::string>& arguments)
{
    std::string line;
    for (const std::string& argument : arguments) {
        line += (line.empty() ? "" : " ") + argument;
    }
    return line;
}

void RunTool(const std::vector<std::string>& arguments)
{
    const CProcessResult result = RunProcess(arguments, {}, toolTimeoutSeconds);
    if (result.status != 0) {
        throw std::runtime_error("\"" + CommandLine(arguments) + "\" failed (status " + std::to_string(result.status) +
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

// A port on 127.0.0.1 that nothing listens on at the moment of the call.
int UnusedLoopbackPort()
{
    const int socketFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socketFd < 0) {
        throw std::runtime_error("cannot make a socket to find a free port");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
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

// Whether a socket can be bound to [::1]:port now: the machine has an IPv6
// loopback, and nothing listens there.
bool Ipv6LoopbackPortFree(int port)
{
    const int socketFd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socketFd < 0) {
        return false;
    }
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(static_cast<std::uint16_t>(port));
    address.sin6_addr = in6addr_loopback;
    const bool bound = bind(socketFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(socketFd);
    return bound;
}

std::string RandomText(std::size_t length)
{
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device source;
    std::uniform_int_distribution<std::size_t> pick(0, sizeof letters - 2);
    std::string text;
    for (std::size_t i = 0; i < length; ++i) {
        text += letters[pick(source)];
    }
    return text;
}

std::string FindScripts()
{
    std::vector<std::string> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(packageFolder, error)) {
        const std::string sbin = entry.path().string() + "/sbin";
        if (entry.path().filename().string().rfind("rabbitmq_server-", 0) == 0 &&
            access((sbin + "/rabbitmq-server").c_str(), X_OK) == 0) {
            found.push_back(sbin);
        }
    }
    if (found.empty()) {
        throw std::runtime_error(std::string("no rabbitmq-server scripts under ") + packageFolder +
                                 " (Debian package rabbitmq-server)");
    }
    std::sort(found.begin(), found.end());
    return found.back();
}

// This process's environment with `overrides` ("NAME=value") replacing or
// adding entries.
std::vector<std::string> MergedEnvironment(const std::vector<std::string>& overrides)
{
    std::vector<std::string> merged;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const std::string name = text.substr(0, text.find('=') + 1);
        const bool replaced = std::any_of(overrides.begin(), overrides.end(),
                                          [&](const std::string& given) { return given.rfind(name, 0) == 0; });
        if (!replaced) {
            merged.push_back(text);
        }
    }
    merged.insert(merged.end(), overrides.begin(), overrides.end());
    return merged;
}

std::vector<char*> Pointers(std::vector<std::string>& texts)
{
    std::vector<char*> pointers;
    for (std::string& text : texts) {
        pointers.push_back(text.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

// Starts `arguments` with `environment` (complete), its output appended to
// `output`. The program gets `deathSignal` when the calling thread ends, and
// default signal handling whatever this process set up.
pid_t Spawn(std::vector<std::string> arguments, std::vector<std::string> environment, const std::string& output,
            int deathSignal)
{
    std::vector<char*> argv = Pointers(arguments);
    std::vector<char*> envp = Pointers(environment);
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child < 0) {
        throw std::runtime_error("cannot fork to start " + arguments.front());
    }
    if (child == 0) {
        if (deathSignal != 0) {
            prctl(PR_SET_PDEATHSIG, deathSignal);
            if (getppid() != parent) {
                _exit(127);
            }
        }
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (const int signalNumber : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD}) {
            signal(signalNumber, SIG_DFL);
        }
        const int in = open("/dev/null", O_RDONLY);
        const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (in >= 0) {
            dup2(in, STDIN_FILENO);
        }
        if (out >= 0) {
            dup2(out, STDOUT_FILENO);
            dup2(out, STDERR_FILENO);
        }
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    return child;
}

bool HasEnded(pid_t process)
{
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(process), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0;
}

// Waits for a child; SIGKILL after `timeoutSeconds`.
void EndChild(pid_t process, int signalNumber, int timeoutSeconds)
{
    if (process <= 0) {
        return;
    }
    if (signalNumber != 0) {
        kill(process, signalNumber);
    }
    WaitProcess(process, timeoutSeconds);
}

// The users node 0 loads at boot (names and passwords without characters
// that JSON would escape). The broker's own default user is kept as well:
// guest/guest, allowed from loopback only.
std::string Definitions(const std::string& user, const std::string& password)
{
    const auto permissions = [](const std::string& name) {
        return "{\"user\": \"" + name + "\", \"vhost\": \"/\", \"configure\": \".*\", \"write\": \".*\", \"read\": \".*\"}";
    };
    return "{\"vhosts\": [{\"name\": \"/\"}],\n"
           " \"users\": [{\"name\": \"guest\", \"password\": \"guest\", \"tags\": \"administrator\"},\n"
           "           {\"name\": \"" +
           user + "\", \"password\": \"" + password + "\", \"tags\": \"\"}],\n" + " \"permissions\": [" +
           permissions("guest") + ",\n                 " + permissions(user) + "]}\n";
}

} // namespace

CRabbitMqCluster::CRabbitMqCluster(int nodeCount, bool tls) : scripts(FindScripts()), owner(getpid())
{
    if (nodeCount < 1) {
        throw std::invalid_argument("a cluster needs at least one node");
    }
    nodes.resize(static_cast<std::size_t>(nodeCount));
    password = RandomText(24);
    std::string failure;
    // Another program may take a port between our look and the node's bind:
    // the nodes then start afresh on other ports.
    for (int attempt = 0; attempt < startAttempts; ++attempt) {
        try {
            Prepare(tls);
            StartEpmd();
            for (int node = 0; node < nodeCount; ++node) {
                Launch(node);
            }
            for (int node = 0; node < nodeCount; ++node) {
                AwaitStartup(node);
            }
            JoinCluster();
            return;
        } catch (const std::exception& error) {
            failure = error.what();
            Shutdown();
        }
    }
    throw std::runtime_error("the RabbitMQ cluster did not start: " + failure);
}

CRabbitMqCluster::~CRabbitMqCluster()
{
    // A child forked by a test that leaves through exit() must not stop the
    // parent's nodes.
    if (getpid() == owner) {
        Shutdown();
    }
}

void CRabbitMqCluster::Prepare(bool tls)
{
    const std::string home = folder.path + "/home";
    std::filesystem::create_directories(home);
    chmod(home.c_str(), 0700);
    const std::string cookie = home + "/.erlang.cookie";
    if (access(cookie.c_str(), F_OK) != 0) {
        WriteFile(cookie, RandomText(32), 0400);
    }
    WriteFile(folder.path + "/rabbitmq-env.conf", "");
    WriteFile(folder.path + "/definitions.json", Definitions(user, password));
    if (tls) {
        if (access(CaFile().c_str(), F_OK) != 0) {
            MakeCertificates();
        }
        tlsPort = UnusedLoopbackPort();
    }
    epmdPort = UnusedLoopbackPort();
    for (int node = 0; node < NodeCount(); ++node) {
        CNode& entry = nodes[static_cast<std::size_t>(node)];
        entry.name = "vxtest" + std::to_string(node + 1) + "@localhost";
        entry.folder = folder.path + "/node" + std::to_string(node + 1);
        std::error_code ignored;
        std::filesystem::remove_all(entry.folder, ignored);
        std::filesystem::create_directories(entry.folder);
        entry.port = UnusedLoopbackPort();
        entry.distributionPort = UnusedLoopbackPort();
        if (node == 0) {
            ipv6Loopback = Ipv6LoopbackPortFree(entry.port);
        }
        WriteNodeFiles(node);
    }
}

void CRabbitMqCluster::MakeCertificates() const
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
    // and localhost signed by the first. 127.0.0.1 is a DNS name too, since
    // rabbitmq-c checks a server's name against DNS names only.
    for (const std::string name : {"ca", "wrong-ca"}) {
        RunTool(joined(joined({"openssl", "req", "-x509"}, newKey(dir + "/" + name + ".key")),
                       {"-out", dir + "/" + name + ".crt", "-days", "2", "-subj", "/CN=vxmetrics test " + name}));
    }
    RunTool(joined(joined({"openssl", "req"}, newKey(dir + "/server.key")),
                   {"-out", dir + "/server.csr", "-subj", "/CN=127.0.0.1"}));
    WriteFile(dir + "/server.ext", "subjectAltName=IP:127.0.0.1,DNS:127.0.0.1,DNS:localhost\n");
    RunTool({"openssl", "x509", "-req", "-in", dir + "/server.csr", "-CA", dir + "/ca.crt", "-CAkey", dir + "/ca.key",
             "-CAcreateserial", "-out", dir + "/server.crt", "-days", "2", "-extfile", dir + "/server.ext"});
}

void CRabbitMqCluster::WriteNodeFiles(int node) const
{
    const CNode& entry = At(node);
    std::ostringstream configuration;
    configuration << "listeners.tcp.1 = 127.0.0.1:" << entry.port << "\n"
                  << "log.file.level = info\n";
    if (node == 0 && ipv6Loopback) {
        configuration << "listeners.tcp.2 = ::1:" << entry.port << "\n";
    }
    if (node == 0) {
        configuration << "load_definitions = " << folder.path << "/definitions.json\n";
        if (tlsPort != 0) {
            configuration << "listeners.ssl.1 = 127.0.0.1:" << tlsPort << "\n"
                          << "ssl_options.cacertfile = " << CaFile() << "\n"
                          << "ssl_options.certfile = " << folder.path << "/server.crt\n"
                          << "ssl_options.keyfile = " << folder.path << "/server.key\n"
                          << "ssl_options.verify = verify_none\n"
                          << "ssl_options.fail_if_no_peer_cert = false\n";
        }
    }
    WriteFile(entry.folder + "/rabbitmq.conf", configuration.str());
    WriteFile(entry.folder + "/enabled_plugins", "[].\n");
}

std::vector<std::string> CRabbitMqCluster::Environment() const
{
    const char* path = std::getenv("PATH");
    return {
        "HOME=" + folder.path + "/home",
        "PATH=" + std::string(path != nullptr && *path != '\0' ? path : "/usr/bin:/bin"),
        // UTF-8 for the Elixir tools, whatever locale the test chose.
        "LC_ALL=C.UTF-8",
        "LANG=C.UTF-8",
        "ERL_EPMD_ADDRESS=127.0.0.1",
        "ERL_EPMD_PORT=" + std::to_string(epmdPort),
        // Not /etc/rabbitmq/rabbitmq-env.conf.
        "RABBITMQ_CONF_ENV_FILE=" + folder.path + "/rabbitmq-env.conf",
        // rabbitmqctl on any free port, not on its fixed range of eleven.
        "RABBITMQ_CTL_DIST_PORT_MIN=0",
        "RABBITMQ_CTL_DIST_PORT_MAX=0",
    };
}

std::vector<std::string> CRabbitMqCluster::NodeEnvironment(int node) const
{
    const CNode& entry = At(node);
    std::vector<std::string> environment = Environment();
    const std::vector<std::string> own = {
        "RABBITMQ_NODENAME=" + entry.name,
        "RABBITMQ_NODE_IP_ADDRESS=127.0.0.1",
        "RABBITMQ_NODE_PORT=" + std::to_string(entry.port),
        "RABBITMQ_DIST_PORT=" + std::to_string(entry.distributionPort),
        "RABBITMQ_MNESIA_BASE=" + entry.folder + "/mnesia",
        "RABBITMQ_LOG_BASE=" + entry.folder + "/log",
        "RABBITMQ_CONFIG_FILE=" + entry.folder + "/rabbitmq.conf",
        "RABBITMQ_ADVANCED_CONFIG_FILE=" + entry.folder + "/advanced.config",
        "RABBITMQ_ENABLED_PLUGINS_FILE=" + entry.folder + "/enabled_plugins",
        "RABBITMQ_PID_FILE=" + entry.folder + "/pid",
        // Nodes share the machine's cores: no scheduler bound to one.
        "RABBITMQ_SCHEDULER_BIND_TYPE=u",
        // Distribution on loopback only. Idle schedulers sleep rather than
        // spin: the nodes share the machine with the tests and benchmarks
        // beside them, which idle spinning schedulers of three nodes slow.
        "RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS=-kernel inet_dist_use_interface {127,0,0,1} "
        "+sbwt none +sbwtdcpu none +sbwtdio none",
    };
    environment.insert(environment.end(), own.begin(), own.end());
    return environment;
}

void CRabbitMqCluster::StartEpmd()
{
    // An epmd of the cluster's own, in the foreground, so that it is ours to
    // stop and nothing is registered with another one.
    epmd = Spawn({"/usr/bin/epmd", "-port", std::to_string(epmdPort), "-address", "127.0.0.1"}, MergedEnvironment({}),
                 folder.path + "/epmd.log", SIGKILL);
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!Accepts(epmdPort)) {
        if (HasEnded(epmd) || Clock::now() > deadline) {
            throw std::runtime_error("epmd did not start on 127.0.0.1:" + std::to_string(epmdPort) + ": " +
                                     ReadFile(folder.path + "/epmd.log"));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void CRabbitMqCluster::Launch(int node)
{
    CNode& entry = nodes.at(static_cast<std::size_t>(node));
    // The node writes its VM's process id afresh.
    unlink((entry.folder + "/pid").c_str());
    // The package's script traps SIGTERM and stops its VM cleanly.
    entry.launcher = Spawn({scripts + "/rabbitmq-server"}, MergedEnvironment(NodeEnvironment(node)),
                           entry.folder + "/console.log", SIGTERM);
    entry.vm = -1;
}

void CRabbitMqCluster::AwaitStartup(int node)
{
    CNode& entry = nodes.at(static_cast<std::size_t>(node));
    const auto deadline = Clock::now() + startTimeout;
    const auto failed = [&](const std::string& what) {
        return std::runtime_error("node " + entry.name + " " + what + "; its log:\n" + Log(node));
    };
    // The node listens for distribution once it is registered with epmd;
    // rabbitmqctl then waits for the boot to finish.
    while (!Accepts(entry.distributionPort)) {
        if (HasEnded(entry.launcher)) {
            throw failed("ended while starting");
        }
        if (Clock::now() > deadline) {
            throw failed("did not start");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            throw failed("did not finish booting");
        }
        const CProcessResult result =
            Control(node, {"await_startup", "--timeout", std::to_string(left)}, static_cast<int>(left) + 10);
        if (result.status == 0) {
            break;
        }
        if (HasEnded(entry.launcher)) {
            throw failed("ended while booting");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    const std::string vm = ReadFile(entry.folder + "/pid");
    entry.vm = std::atoi(vm.c_str());
    if (entry.vm <= 0) {
        throw failed("runs but wrote no process id");
    }
}

void CRabbitMqCluster::JoinCluster()
{
    // Every other node joins node 0, all at once, one step at a time.
    const std::vector<std::vector<std::string>> steps = {{"stop_app"}, {"join_cluster", NodeName(0)}, {"start_app"}};
    for (const std::vector<std::string>& step : steps) {
        std::vector<pid_t> running;
        for (int node = 1; node < NodeCount(); ++node) {
            std::vector<std::string> arguments = {scripts + "/rabbitmqctl", "-n", NodeName(node)};
            arguments.insert(arguments.end(), step.begin(), step.end());
            running.push_back(
                Spawn(arguments, MergedEnvironment(Environment()), At(node).folder + "/control.log", 0));
        }
        for (int node = 1; node < NodeCount(); ++node) {
            const int status = WaitProcess(running[static_cast<std::size_t>(node - 1)], controlTimeoutSeconds);
            if (status != 0) {
                throw std::runtime_error("\"rabbitmqctl -n " + NodeName(node) + " " + CommandLine(step) +
                                         "\" failed (status " + std::to_string(status) +
                                         "): " + ReadFile(At(node).folder + "/control.log") + "\nits log:\n" +
                                         Log(node));
            }
        }
    }
}

int CRabbitMqCluster::Port(int node) const { return At(node).port; }

std::vector<int> CRabbitMqCluster::Ports() const
{
    std::vector<int> ports;
    for (const CNode& node : nodes) {
        ports.push_back(node.port);
    }
    return ports;
}

std::string CRabbitMqCluster::Url() const
{
    std::string hosts;
    for (const CNode& node : nodes) {
        hosts += (hosts.empty() ? "" : ",") + std::string("127.0.0.1:") + std::to_string(node.port);
    }
    return "amqp://" + user + ":" + password + "@" + hosts;
}

std::string CRabbitMqCluster::NodeUrl(int node) const
{
    return "amqp://" + user + ":" + password + "@127.0.0.1:" + std::to_string(Port(node));
}

std::string CRabbitMqCluster::Ipv6NodeUrl() const
{
    return ipv6Loopback ? "amqp://" + user + ":" + password + "@[::1]:" + std::to_string(Port(0)) : std::string();
}

std::string CRabbitMqCluster::TlsUrl() const
{
    return "amqps://" + user + ":" + password + "@127.0.0.1:" + std::to_string(tlsPort);
}

std::string CRabbitMqCluster::NodeName(int node) const { return At(node).name; }

std::string CRabbitMqCluster::Log(int node) const
{
    const CNode& entry = At(node);
    return ReadFile(entry.folder + "/console.log") + ReadFile(entry.folder + "/log/" + entry.name + ".log");
}

const CRabbitMqCluster::CNode& CRabbitMqCluster::At(int node) const
{
    if (node < 0 || node >= NodeCount()) {
        throw std::out_of_range("the cluster has no node " + std::to_string(node));
    }
    return nodes[static_cast<std::size_t>(node)];
}

bool CRabbitMqCluster::IsRunning(int node) const
{
    const CNode& entry = At(node);
    return entry.launcher > 0 && !HasEnded(entry.launcher);
}

void CRabbitMqCluster::ReapNode(int node, int timeoutSeconds)
{
    CNode& entry = nodes.at(static_cast<std::size_t>(node));
    if (entry.launcher > 0 && WaitProcess(entry.launcher, timeoutSeconds) < 0 && entry.vm > 0) {
        kill(entry.vm, SIGKILL); // the launcher is gone (SIGKILL) but its VM may not be
    }
    entry.launcher = -1;
    entry.vm = -1;
}

void CRabbitMqCluster::StopNode(int node)
{
    if (!IsRunning(node)) {
        return;
    }
    const CProcessResult result = Control(node, {"stop"}, stopTimeoutSeconds);
    if (result.status != 0) {
        kill(At(node).launcher, SIGTERM);
    }
    ReapNode(node, stopTimeoutSeconds);
}

void CRabbitMqCluster::KillNode(int node)
{
    if (!IsRunning(node)) {
        return;
    }
    // The VM is known once the node ran; before that the launcher goes (a
    // pid of 0 or -1 would signal far more than one process).
    const CNode& entry = At(node);
    kill(entry.vm > 0 ? entry.vm : entry.launcher, SIGKILL);
    ReapNode(node, stopTimeoutSeconds);
}

void CRabbitMqCluster::StartNode(int node)
{
    if (IsRunning(node)) {
        return;
    }
    ReapNode(node, stopTimeoutSeconds); // one that ended by itself
    Launch(node);
    AwaitStartup(node);
}

void CRabbitMqCluster::StartAll()
{
    std::vector<int> started;
    for (int node = 0; node < NodeCount(); ++node) {
        if (!IsRunning(node)) {
            ReapNode(node, stopTimeoutSeconds);
            Launch(node);
            started.push_back(node);
        }
    }
    for (const int node : started) {
        AwaitStartup(node);
    }
}

void CRabbitMqCluster::StopAll()
{
    for (int node = 0; node < NodeCount(); ++node) {
        if (IsRunning(node)) {
            kill(At(node).launcher, SIGTERM);
        }
    }
    for (int node = 0; node < NodeCount(); ++node) {
        ReapNode(node, stopTimeoutSeconds);
    }
}

void CRabbitMqCluster::Shutdown()
{
    StopAll();
    EndChild(epmd, SIGKILL, stopTimeoutSeconds);
    epmd = -1;
}

int CRabbitMqCluster::RunningNode() const
{
    for (int node = 0; node < NodeCount(); ++node) {
        if (IsRunning(node)) {
            return node;
        }
    }
    throw std::runtime_error("no node of the cluster runs");
}

void CRabbitMqCluster::DeclareQuorumQueue(const std::string& name) const
{
    CAmqpConnection(Port(RunningNode())).DeclareQuorumQueue(name);
}

void CRabbitMqCluster::DeleteQueue(const std::string& name) const
{
    CAmqpConnection(Port(RunningNode())).DeleteQueue(name);
}

std::size_t CRabbitMqCluster::QueueMessages(const std::string& name) const
{
    return CAmqpConnection(Port(RunningNode())).ReadyMessages(name);
}

std::vector<CAmqpConnectionInfo> CRabbitMqCluster::Connections() const
{
    // The port a client connected to tells its node.
    const CProcessResult result =
        Control(RunningNode(), {"list_connections", "--quiet", "--no-table-headers", "peer_port", "port", "user"});
    if (result.status != 0) {
        throw std::runtime_error("cannot list the connections: " + result.err + result.out);
    }
    std::vector<CAmqpConnectionInfo> connections;
    std::istringstream lines(result.out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        CAmqpConnectionInfo connection;
        int port = 0;
        if (!(fields >> connection.peerPort >> port >> connection.user)) {
            continue;
        }
        for (int node = 0; node < NodeCount(); ++node) {
            if (Port(node) == port || (node == 0 && port == tlsPort)) {
                connection.node = node;
            }
        }
        connections.push_back(connection);
    }
    return connections;
}

int CRabbitMqCluster::NodeOfConnection(const std::string& clientUser) const
{
    int found = -1;
    for (const CAmqpConnectionInfo& connection : Connections()) {
        if (connection.user == clientUser) {
            if (found >= 0) {
                return -1;
            }
            found = connection.node;
        }
    }
    return found;
}

CProcessResult CRabbitMqCluster::Control(int node, const std::vector<std::string>& arguments, int timeoutSeconds) const
{
    std::vector<std::string> command = {scripts + "/rabbitmqctl", "-n", NodeName(node)};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return RunProcess(command, Environment(), timeoutSeconds);
}

CRabbitMqCluster& SharedRabbitMqCluster()
{
    static std::mutex mutex;
    static std::unique_ptr<CRabbitMqCluster> cluster;
    static std::string failure;
    const std::lock_guard<std::mutex> lock(mutex);
    if (cluster == nullptr) {
        if (!failure.empty()) {
            throw std::runtime_error(failure);
        }
        try {
            const auto start = Clock::now();
            cluster = std::make_unique<CRabbitMqCluster>();
            const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
            std::fprintf(stderr, "RabbitMQ cluster of %d nodes up in %.1f s in %s\n", cluster->NodeCount(),
                         static_cast<double>(took.count()) / 1000.0, cluster->Folder().c_str());
        } catch (const std::exception& error) {
            failure = error.what();
            throw;
        }
    }
    return *cluster;
}

} // namespace qel::testing
