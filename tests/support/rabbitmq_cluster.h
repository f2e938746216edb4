// A RabbitMQ cluster for one test or benchmark run: N nodes (default 3) of
// the installed rabbitmq-server on 127.0.0.1 only (node 0 on ::1 too, where
// the machine has it), joined into one cluster, each with its AMQP port on a
// free loopback port that it keeps across restarts unless another program
// took it meanwhile (the node then moves to fresh ones, see broker_start.h). The nodes run as the calling user from the package's own scripts
// with an epmd of the cluster's own, on a free port, so that nothing is shared
// with a system service or another cluster. Every file (cookie, configuration,
// certificates, databases, logs) is in a temporary folder removed with the
// object.
//
// Nodes are numbered from 0; node 0 is the one the others join, holds the
// users and the TLS listener. Besides guest/guest (allowed from loopback) a
// user User() with the password Password() has every right on "/".
//
// The nodes and the epmd are stopped when the object goes, by their process
// ids. Should the test process die without that, each node's launcher gets
// SIGTERM from the kernel (PR_SET_PDEATHSIG) and stops its node, and the epmd
// gets SIGKILL. The object must be made, and nodes restarted, on a thread that
// lives as long as the nodes should (the main thread), since the kernel sends
// that signal when the thread that started a process ends.
//
// A cluster made with Life::shared serves many test processes, one after the
// other (CTest's fixture, rabbitmq_cluster_fixture.cpp): its nodes live on
// after the process that started them, and Share() writes what they are
// (folder, ports, process ids, credentials) to a state file that Attach()
// reads in each test process. Whoever stops or starts a node writes the file
// again; Dismantle() stops the nodes by their ids and removes it all.
#ifndef VXMETRICS_TESTS_RABBITMQ_CLUSTER_H
#define VXMETRICS_TESTS_RABBITMQ_CLUSTER_H

#include "support/process.h"
#include "support/temp_folder.h"

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace qel::testing {

// One client connection as the cluster lists it.
struct CAmqpConnectionInfo {
    int peerPort = 0; // the client's port on 127.0.0.1
    int node = -1;    // the node it is connected to
    std::string user;
};

// The environment variable that names a shared cluster's state file: test
// processes that find it use that cluster (SharedRabbitMqCluster).
constexpr const char* sharedClusterVariable = "VXMETRICS_RABBITMQ_CLUSTER";

class CRabbitMqCluster {
public:
    enum class Life {
        thisProcess, // the nodes stop with the object, or with the process
        shared       // the nodes live on until Dismantle()
    };

    // Starts `nodeCount` nodes, joins them and waits until all run; with
    // `tls`, node 0 also listens for AMQP over TLS on TlsPort(). Throws
    // std::runtime_error, with the node's log, when that does not happen.
    explicit CRabbitMqCluster(int nodeCount = 3, bool tls = true, Life life = Life::thisProcess);
    // The shared cluster described in `stateFile`; throws
    // std::runtime_error when the file describes none.
    static std::unique_ptr<CRabbitMqCluster> Attach(const std::string& stateFile);
    ~CRabbitMqCluster();
    CRabbitMqCluster(const CRabbitMqCluster&) = delete;
    CRabbitMqCluster& operator=(const CRabbitMqCluster&) = delete;

    int NodeCount() const { return static_cast<int>(nodes.size()); }
    // The AMQP port of `node`, whether it runs or not.
    int Port(int node) const;
    // Every node's port, node 0 first.
    std::vector<int> Ports() const;
    // Node 0's TLS port; 0 without TLS.
    int TlsPort() const { return tlsPort; }
    const std::string& User() const { return user; }
    const std::string& Password() const { return password; }
    // "amqp://USER:PASSWORD@127.0.0.1:P0,127.0.0.1:P1,127.0.0.1:P2": every
    // node, as a client that fails over takes them.
    std::string Url() const;
    // "amqp://USER:PASSWORD@127.0.0.1:PORT" for one node.
    std::string NodeUrl(int node) const;
    // "amqp://USER:PASSWORD@[::1]:PORT": node 0 listens on ::1 too, at its
    // port, when the machine has an IPv6 loopback; empty when it has none.
    std::string Ipv6NodeUrl() const;
    // "amqps://USER:PASSWORD@127.0.0.1:TLSPORT" (node 0).
    std::string TlsUrl() const;
    // The authority that signed node 0's certificate (for 127.0.0.1 and
    // localhost), and one that did not.
    std::string CaFile() const { return folder.path + "/ca.crt"; }
    std::string WrongCaFile() const { return folder.path + "/wrong-ca.crt"; }
    // "vxtest1@localhost" for node 0, and so on.
    std::string NodeName(int node) const;
    const std::string& Folder() const { return folder.path; }
    // What the node wrote to its log files and its console.
    std::string Log(int node) const;

    bool IsRunning(int node) const;
    // Stops the node cleanly ("rabbitmqctl stop") and waits until it ended.
    void StopNode(int node);
    // Kills the node's Erlang VM with SIGKILL and waits until it ended.
    void KillNode(int node);
    // Starts a stopped node again with its database, so that it rejoins the
    // cluster, and waits until it runs.
    void StartNode(int node);
    // Starts every stopped node at once and waits until all run (nodes that
    // were all stopped wait for each other).
    void StartAll();
    // Stops every running node (at once, SIGTERM to each) and waits.
    void StopAll();

    // A durable quorum queue, declared through a running node; the call
    // returns once the queue exists (it may exist already).
    void DeclareQuorumQueue(const std::string& name) const;
    void DeleteQueue(const std::string& name) const;
    // The messages ready in the queue (not those delivered and unacknowledged),
    // as its leader counts them now, asked through a running node with a
    // passive declare ("rabbitmqctl list_queues" shows a quorum queue's count
    // seconds late).
    std::size_t QueueMessages(const std::string& name) const;
    // The client connections of the whole cluster.
    std::vector<CAmqpConnectionInfo> Connections() const;
    // The node that `clientUser`'s connection is on; -1 when it has none, or
    // more than one.
    int NodeOfConnection(const std::string& clientUser) const;

    // Writes the state file of a cluster made with Life::shared, and keeps
    // it up to date from now on.
    void Share(const std::string& stateFile);
    // Stops every node and the epmd by their process ids, and removes the
    // cluster's folder (with the object) and its state file.
    void Dismantle();

    // Runs "rabbitmqctl -n NODE arguments..." against `node`.
    CProcessResult Control(int node, const std::vector<std::string>& arguments, int timeoutSeconds = 60) const;

private:
    struct CNode {
        std::string name;
        std::string folder;
        int port = 0;
        int distributionPort = 0;
        pid_t launcher = -1; // the package's rabbitmq-server script
        pid_t vm = -1;       // its Erlang VM, once it runs
    };

    explicit CRabbitMqCluster(const std::string& stateFile);
    void Prepare(bool tls);
    void NameNode(int node);
    void PickNodePorts(int node);
    void WriteNodeFiles(int node) const;
    void StartNodes(const std::vector<int>& stopped);
    void SaveState() const;
    void StartEpmd();
    void Launch(int node);
    void AwaitStartup(int node);
    void JoinCluster();
    int RunningNode() const;
    void ReapNode(int node, int timeoutSeconds);
    void Shutdown();
    std::vector<std::string> Environment() const;
    std::vector<std::string> NodeEnvironment(int node) const;
    const CNode& At(int node) const;

    CTempFolder folder;
    std::string scripts; // the package's sbin folder
    pid_t owner = -1;    // the process that made the object
    Life life = Life::thisProcess;
    std::string stateFile; // a shared cluster's, once shared
    int epmdPort = 0;
    pid_t epmd = -1;
    int tlsPort = 0;
    bool tlsListener = false;
    bool ipv6Loopback = false; // node 0 listens on [::1] too
    std::vector<CNode> nodes;
    std::string user = "vxmetrics";
    std::string password;
};

// The cluster of this test binary or benchmark run, three nodes with TLS,
// started at the first call (which takes about 15 s) and stopped at exit. A
// failed start is remembered: later calls throw at once. When the variable
// sharedClusterVariable names a state file, the shared cluster it describes
// instead, with any node a case before left stopped started again.
CRabbitMqCluster& SharedRabbitMqCluster();

} // namespace qel::testing

#endif
