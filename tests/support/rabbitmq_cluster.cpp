#include "support/rabbitmq_cluster.h"

#include "support/amqp_connection.h"
#include "support/broker_start.h"
#include "support/loopback_ports.h"
#include "support/test_certificates.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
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

namespace qel::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Three nodes boot in about 5 s each when the machine is idle; much longer
// when a parallel test run shares two cores.
constexpr std::chrono::seconds startTimeout{180};
constexpr int stopTimeoutSeconds = 60;
constexpr int controlTimeoutSeconds = 60;

// The Debian package keeps its own scripts here; the ones in /usr/sbin switch
// to the rabbitmq user, who could not use the test's folder.
const char* const packageFolder = "/usr/lib/rabbitmq/lib";

// Whole starts of a cluster before it is given up (a taken port moves the
// nodes within one start).
constexpr int startAttempts = 2;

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

// `process` when it runs a program whose command line holds `text`, else -1:
// a state file may outlive its processes, and their ids go to others.
pid_t IfItRuns(pid_t process, const std::string& text)
{
    if (process <= 0) {
        return -1;
    }
    std::ifstream file("/proc/" + std::to_string(process) + "/cmdline", std::ios::binary);
    std::string line((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::replace(line.begin(), line.end(), '\0', ' ');
    return line.find(text) != std::string::npos ? process : -1;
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

CRabbitMqCluster::CRabbitMqCluster(int nodeCount, bool tls, Life life)
    : scripts(FindScripts()), owner(getpid()), life(life)
{
    if (nodeCount < 1) {
        throw std::invalid_argument("a cluster needs at least one node");
    }
    nodes.resize(static_cast<std::size_t>(nodeCount));
    password = RandomText(24);
    const auto boot = [&] {
        try {
            StartEpmd();
            for (int node = 0; node < nodeCount; ++node) {
                Launch(node);
            }
            for (int node = 0; node < nodeCount; ++node) {
                AwaitStartup(node);
            }
            JoinCluster();
        } catch (const std::exception&) {
            Shutdown();
            throw;
        }
    };
    // A port taken meanwhile: the nodes start afresh on other ports. A first
    // start on a loaded machine also fails now and then for other causes (a
    // node's database that does not come up as it joins): the whole cluster
    // is then started once more, afresh.
    for (int attempt = 1;; ++attempt) {
        try {
            Prepare(tls);
            StartMovingOffTakenPorts(boot, [&] { Prepare(tls); });
            break;
        } catch (const std::exception& error) {
            if (attempt >= startAttempts) {
                throw std::runtime_error(std::string("the RabbitMQ cluster did not start: ") + error.what());
            }
            std::fprintf(stderr, "[ fixture  ] the RabbitMQ cluster did not start (%s); it starts again, afresh\n",
                         error.what());
        }
    }
    // A shared cluster outlives this object, its folder too.
    folder.removeAtEnd = life == Life::thisProcess;
}

CRabbitMqCluster::CRabbitMqCluster(const std::string& stateFile)
    : folder(std::string(), false), scripts(FindScripts()), owner(getpid()), life(Life::shared), stateFile(stateFile)
{
    std::ifstream file(stateFile);
    std::string line;
    while (std::getline(file, line)) {
        const std::size_t space = line.find(' ');
        const std::string key = line.substr(0, space);
        const std::string value = space == std::string::npos ? std::string() : line.substr(space + 1);
        std::istringstream fields(value);
        if (key == "folder") {
            folder.path = value;
        } else if (key == "epmd") {
            fields >> epmdPort >> epmd;
        } else if (key == "tls-port") {
            fields >> tlsPort;
            tlsListener = tlsPort != 0;
        } else if (key == "ipv6") {
            ipv6Loopback = value == "1";
        } else if (key == "user") {
            user = value;
        } else if (key == "password") {
            password = value;
        } else if (key == "node") {
            CNode entry;
            fields >> entry.port >> entry.distributionPort >> entry.launcher >> entry.vm;
            nodes.push_back(entry);
        }
    }
    if (folder.path.empty() || nodes.empty() || epmdPort == 0) {
        throw std::runtime_error("no RabbitMQ cluster is described in " + stateFile);
    }
    epmd = IfItRuns(epmd, "epmd");
    for (int node = 0; node < NodeCount(); ++node) {
        NameNode(node);
        CNode& entry = nodes[static_cast<std::size_t>(node)];
        entry.launcher = IfItRuns(entry.launcher, "rabbitmq-server");
        entry.vm = IfItRuns(entry.vm, folder.path); // the VM's HOME
    }
}

std::unique_ptr<CRabbitMqCluster> CRabbitMqCluster::Attach(const std::string& stateFile)
{
    return std::unique_ptr<CRabbitMqCluster>(new CRabbitMqCluster(stateFile));
}

void CRabbitMqCluster::Share(const std::string& file)
{
    if (life != Life::shared) {
        throw std::logic_error("only a cluster made to be shared can be shared");
    }
    stateFile = file;
    SaveState();
}

void CRabbitMqCluster::SaveState() const
{
    if (stateFile.empty()) {
        return;
    }
    std::ostringstream state;
    state << "folder " << folder.path << "\n"
          << "epmd " << epmdPort << " " << epmd << "\n"
          << "tls-port " << tlsPort << "\n"
          << "ipv6 " << (ipv6Loopback ? 1 : 0) << "\n"
          << "user " << user << "\n"
          << "password " << password << "\n";
    for (const CNode& node : nodes) {
        state << "node " << node.port << " " << node.distributionPort << " " << node.launcher << " " << node.vm << "\n";
    }
    // Whole or not at all, for a reader at any moment; the password makes it
    // the owner's only.
    const std::string written = stateFile + ".new";
    WriteFile(written, state.str());
    if (rename(written.c_str(), stateFile.c_str()) != 0) {
        throw std::runtime_error("cannot replace " + stateFile);
    }
}

void CRabbitMqCluster::Dismantle()
{
    Shutdown();
    folder.removeAtEnd = true;
    if (!stateFile.empty()) {
        unlink(stateFile.c_str());
    }
}

CRabbitMqCluster::~CRabbitMqCluster()
{
    // A child forked by a test that leaves through exit() must not stop the
    // parent's nodes; nor may a case that used a shared cluster.
    if (getpid() == owner && life == Life::thisProcess) {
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
            // 127.0.0.1 is a DNS name too, since rabbitmq-c checks a server's
            // name against DNS names only.
            MakeTestCertificates(folder.path, "IP:127.0.0.1,DNS:127.0.0.1,DNS:localhost");
        }
    }
    tlsListener = tls;
    epmdPort = PickBrokerPort();
    for (int node = 0; node < NodeCount(); ++node) {
        NameNode(node);
        const CNode& entry = At(node);
        std::error_code ignored;
        std::filesystem::remove_all(entry.folder, ignored);
        std::filesystem::create_directories(entry.folder);
        PickNodePorts(node);
    }
}

void CRabbitMqCluster::NameNode(int node)
{
    CNode& entry = nodes.at(static_cast<std::size_t>(node));
    entry.name = "vxtest" + std::to_string(node + 1) + "@localhost";
    entry.folder = folder.path + "/node" + std::to_string(node + 1);
}

void CRabbitMqCluster::PickNodePorts(int node)
{
    CNode& entry = nodes.at(static_cast<std::size_t>(node));
    entry.port = PickBrokerPort();
    entry.distributionPort = PickBrokerPort();
    if (node == 0) {
        ipv6Loopback = Ipv6LoopbackPortFree(entry.port);
        tlsPort = tlsListener ? PickBrokerPort() : 0;
    }
    WriteNodeFiles(node);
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
    epmd = SpawnService({"/usr/bin/epmd", "-port", std::to_string(epmdPort), "-address", "127.0.0.1"}, {},
                        folder.path + "/epmd.log", life == Life::shared ? 0 : SIGKILL);
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!LoopbackAccepts(epmdPort)) {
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
    entry.launcher = SpawnService({scripts + "/rabbitmq-server"}, NodeEnvironment(node), entry.folder + "/console.log",
                                  life == Life::shared ? 0 : SIGTERM);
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
    while (!LoopbackAccepts(entry.distributionPort)) {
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
                SpawnService(arguments, Environment(), At(node).folder + "/control.log", 0));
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
    // A launcher that had to be killed, or that went on its own, may leave
    // its VM behind.
    if (!EndProcess(entry.launcher, 0, timeoutSeconds) || !HasEnded(entry.vm)) {
        EndProcess(entry.vm, SIGKILL, timeoutSeconds);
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
    SaveState();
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
    SaveState();
}

void CRabbitMqCluster::StartNode(int node)
{
    if (!IsRunning(node)) {
        StartNodes({node});
    }
}

void CRabbitMqCluster::StartAll()
{
    std::vector<int> stopped;
    for (int node = 0; node < NodeCount(); ++node) {
        if (!IsRunning(node)) {
            stopped.push_back(node);
        }
    }
    if (!stopped.empty()) {
        StartNodes(stopped);
    }
}

void CRabbitMqCluster::StartNodes(const std::vector<int>& stopped)
{
    for (const int node : stopped) {
        ReapNode(node, stopTimeoutSeconds); // one that ended by itself
        Launch(node);
    }
    // A node whose port was taken meanwhile starts again on fresh ones while
    // the others wait for it.
    for (const int node : stopped) {
        StartMovingOffTakenPorts(
            [&] {
                if (!IsRunning(node)) {
                    ReapNode(node, stopTimeoutSeconds);
                    Launch(node);
                }
                AwaitStartup(node);
            },
            [&] { PickNodePorts(node); });
    }
    SaveState();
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
    SaveState();
}

void CRabbitMqCluster::Shutdown()
{
    StopAll();
    EndProcess(epmd, SIGKILL, stopTimeoutSeconds);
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
    // Just after a node came back, or a queue of that name was deleted, the
    // cluster may refuse for a while (541 INTERNAL_ERROR) while the queue's
    // members settle: asked again, on a new connection, for up to 30 s.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (true) {
        try {
            CAmqpConnection(Port(RunningNode())).DeclareQuorumQueue(name);
            return;
        } catch (const std::runtime_error& refused) {
            if (std::string(refused.what()).find("INTERNAL_ERROR") == std::string::npos ||
                std::chrono::steady_clock::now() >= deadline) {
                throw;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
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
            const char* const shared = std::getenv(sharedClusterVariable);
            if (shared != nullptr && *shared != '\0') {
                cluster = CRabbitMqCluster::Attach(shared);
                cluster->StartAll(); // nodes a case that failed left stopped
                return *cluster;
            }
            const auto start = Clock::now();
            cluster = std::make_unique<CRabbitMqCluster>();
            const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
            std::fprintf(stderr, "RabbitMQ cluster of %d nodes up in %.1f s in %s\n", cluster->NodeCount(),
                         static_cast<double>(took.count()) / 1000.0, cluster->Folder().c_str());
        } catch (const std::exception& error) {
            cluster.reset();
            failure = error.what();
            throw;
        }
    }
    return *cluster;
}

} // namespace qel::testing
