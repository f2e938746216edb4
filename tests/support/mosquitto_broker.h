// A mosquitto broker for one test or benchmark run, on 127.0.0.1 (and, when
// asked, on ::1 too) only, at a free port it keeps across restarts unless
// another program took it meanwhile (the start then moves to a fresh port,
// see broker_start.h). Its configuration comes from tests/mqtt/mosquitto.conf.in;
// its files (configuration, password file, certificates, persistence, log) are
// in a temporary folder removed with the object. The broker is stopped when
// the object goes, and dies with the test process should that crash.
#ifndef VXMETRICS_TESTS_MOSQUITTO_BROKER_H
#define VXMETRICS_TESTS_MOSQUITTO_BROKER_H

#include "support/loopback_ports.h"
#include "support/temp_folder.h"

#include <sys/types.h>

#include <string>

namespace qel::testing {

class CMosquittoBroker {
public:
    enum class Kind {
        plain,    // anonymous clients, plain TCP
        password, // only User() with Password(), plain TCP
        tls       // anonymous clients over TLS, server certificate from CaFile()
    };

    // Prepares the folder, the files the kind needs and the port; does not
    // start the broker. Throws std::runtime_error when a tool fails.
    explicit CMosquittoBroker(Kind kind = Kind::plain);
    ~CMosquittoBroker();
    CMosquittoBroker(const CMosquittoBroker&) = delete;
    CMosquittoBroker& operator=(const CMosquittoBroker&) = delete;

    // Starts the broker and waits until its port accepts connections; throws
    // std::runtime_error, with the broker's log, if it does not come up. A
    // port taken meanwhile is left for a fresh one (Port() tells which); a
    // restart tries its own port again for about a second first.
    void Start();
    // From the next Start, the broker listens on [::1] at the same port too,
    // over plain TCP whatever the kind (see HasIpv6Loopback).
    void ListenOnIpv6Loopback() { ipv6Loopback = true; }
    // Lines added to the broker's configuration at the next Start.
    void SetExtraConfiguration(std::string lines) { extraConfiguration = std::move(lines); }
    // SIGTERM, then waits for the broker to end (it saves its sessions).
    void Stop();
    bool IsRunning() const { return process > 0; }

    int Port() const { return port; }
    // "mqtt://127.0.0.1:PORT" or "mqtts://127.0.0.1:PORT".
    std::string Url() const;
    // "mqtt://[::1]:PORT", the listener ListenOnIpv6Loopback adds.
    std::string Ipv6Url() const;
    // The same address as Paho takes it: "tcp://..." or "ssl://...".
    std::string PahoUri() const;
    const std::string& Folder() const { return folder.path; }
    std::string Log() const;

    const std::string& User() const { return user; }
    const std::string& Password() const { return password; }
    // The authority that signed the broker's certificate, and one that did not.
    std::string CaFile() const { return folder.path + "/ca.crt"; }
    std::string WrongCaFile() const { return folder.path + "/wrong-ca.crt"; }

private:
    void WriteConfiguration() const;
    void MakePasswordFile() const;
    void Launch();

    Kind kind;
    CTempFolder folder;
    int port = 0;
    pid_t process = -1;
    bool everStarted = false;
    bool ipv6Loopback = false;
    std::string extraConfiguration;
    std::string user = "metrics";
    std::string password = "Pa55-w0rd-for-tests";
};

} // namespace qel::testing

#endif
