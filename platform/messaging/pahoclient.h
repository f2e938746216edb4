// An MQTT 5 broker client for the delivery core, through Eclipse Paho's
// asynchronous client: topics from addresses, the reply address as the
// response topic, credentials and TLS, and which of the broker's reason codes
// are final.
#ifndef QEL_PLATFORM_MESSAGING_PAHOCLIENT_H
#define QEL_PLATFORM_MESSAGING_PAHOCLIENT_H

#include "messaging/brokerclient.h"
#include "messaging/mqttsettings.h"
#include "forksafety.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace qel::messaging {

// How many messages are in Paho's hands at once, until the broker names its
// receive maximum, and at most.
constexpr std::size_t pahoStartWindow = 20;
constexpr std::size_t pahoMaxWindow = 1000;

class CPahoClient final : public CBrokerClient {
public:
    // Makes the client; nothing goes over the network before Connect.
    // Throws std::runtime_error when it cannot be made.
    CPahoClient(const CMqttSettings& settings, CBrokerEvents& events);
    ~CPahoClient() override;
    CPahoClient(const CPahoClient&) = delete;
    CPahoClient& operator=(const CPahoClient&) = delete;

    void WireAddress(const std::u16string& address, const char* what, std::string& wire) const override;
    void Starting() override;
    bool Connect() override;
    bool Publish(std::uint64_t key, const CWireMessage& message) override;
    void Disconnect() override;

private:
    friend struct CPahoCallbacks;

    void OnConnectFailed(int reasonCode, int code, const std::string& message);
    void OnPublishFailed(std::uint64_t key, int reasonCode, int packetType);
    void OnTlsError(const std::string& text);

    const CMqttSettings settings;
    CBrokerEvents& events;
    const std::uint16_t id;
    void* client = nullptr; // MQTTAsync
    bool registered = true;
};

// False in a forked child of a process whose Paho threads were running:
// no Paho client can work there.
bool PahoCanRunHere();

// The list of live clients around a fork: a child's starts empty.
CForkHooks PahoClientsForkHooks();

} // namespace qel::messaging

#endif
