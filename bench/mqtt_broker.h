// A mosquitto broker for the MQTT benchmarks: on 127.0.0.1 only, at a free
// port, with a configuration of its own (anonymous clients, no persistence,
// queues that never drop what a slow subscriber has not taken yet). Its
// files live in a scratch folder removed with the object. The broker is
// stopped when the object goes, and dies with the benchmark process should
// that end first.
#ifndef QEL_BENCH_MQTT_BROKER_H
#define QEL_BENCH_MQTT_BROKER_H

#include <sys/types.h>

#include <string>

namespace qel::bench {

// A fresh folder under the system's temporary folder, removed with the object.
class CScratchFolder {
public:
    // Throws std::runtime_error when the folder cannot be made.
    explicit CScratchFolder(const std::string& stem);
    ~CScratchFolder();
    CScratchFolder(const CScratchFolder&) = delete;
    CScratchFolder& operator=(const CScratchFolder&) = delete;

    const std::string& Path() const { return path; }

private:
    std::string path;
};

class CBenchBroker {
public:
    // Prepares the folder and picks the port; does not start the broker.
    CBenchBroker();
    ~CBenchBroker();
    CBenchBroker(const CBenchBroker&) = delete;
    CBenchBroker& operator=(const CBenchBroker&) = delete;

    // Starts the broker and waits until its port accepts connections; throws
    // std::runtime_error, with the broker's log, if it does not come up.
    void Start();
    // SIGTERM, then waits (bounded) for the broker to end; SIGKILL after that.
    void Stop();

    int Port() const { return port; }
    // "mqtt://127.0.0.1:PORT", as the library takes it.
    std::string Url() const;
    // "tcp://127.0.0.1:PORT", as Paho takes it.
    std::string PahoUri() const;
    std::string Log() const;

private:
    bool Launch();

    CScratchFolder folder;
    int port = 0;
    pid_t process = -1;
};

// A port on 127.0.0.1 that nothing listens on at the moment of the call.
int FreeLoopbackPort();

} // namespace qel::bench

#endif
