// Starts and stops the RabbitMQ cluster that the AMQP cases share, as CTest's
// fixture: "start STATE_FILE" before the first case, "stop STATE_FILE" after
// the last. Each case finds the cluster through the state file, named in the
// variable VXMETRICS_RABBITMQ_CLUSTER (rabbitmq_cluster.h).
#include "support/rabbitmq_cluster.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>

using qel::testing::CRabbitMqCluster;

int main(int argc, char** argv)
{
    const std::string command = argc == 3 ? argv[1] : "";
    if (command != "start" && command != "stop") {
        std::fprintf(stderr, "usage: %s start|stop STATE_FILE\n", argv[0]);
        return 2;
    }
    const std::string stateFile = argv[2];
    try {
        // A cluster an interrupted run left behind goes first.
        if (access(stateFile.c_str(), F_OK) == 0) {
            try {
                CRabbitMqCluster::Attach(stateFile)->Dismantle();
            } catch (const std::exception& error) {
                std::fprintf(stderr, "%s; removed\n", error.what());
                unlink(stateFile.c_str());
            }
        }
        if (command == "start") {
            const auto start = std::chrono::steady_clock::now();
            CRabbitMqCluster cluster(3, true, CRabbitMqCluster::Life::shared);
            cluster.Share(stateFile);
            const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
            std::printf("RabbitMQ cluster of %d nodes up in %.1f s in %s, described in %s\n", cluster.NodeCount(),
                        static_cast<double>(took.count()) / 1000.0, cluster.Folder().c_str(), stateFile.c_str());
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        unlink(stateFile.c_str());
        return 1;
    }
    return 0;
}
