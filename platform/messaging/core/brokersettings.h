// What every broker url (mqtt://, mqtts://, amqp://, amqps://) gives its
// transport, whatever the protocol: the url as it may be shown, the host and
// port, TLS and its files, the credentials, and the options of
// brokeroptions.h (max_buffered, exit_flush_ms, the exit spool). A
// protocol's settings add their own to these (CMqttSettings, CAmqpSettings).
// Nothing here goes to the network.
#ifndef QEL_PLATFORM_MESSAGING_BROKERSETTINGS_H
#define QEL_PLATFORM_MESSAGING_BROKERSETTINGS_H

#include "messaging/spool/filespool.h"
#include "messaging/url/messagingsettings.h"
#include "messaging/url/transporturl.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qel::messaging {

// A user name or a password: given (perhaps empty), or not given at all. A
// client may ask which (MQTT sends none when not given) or take its text.
class CCredential {
public:
    CCredential& operator=(std::optional<std::string> given)
    {
        value = std::move(given);
        return *this;
    }
    explicit operator bool() const { return value.has_value(); }
    const std::string* operator->() const { return &*value; }
    // The text, empty when none was given.
    const char* c_str() const { return value ? value->c_str() : ""; }
    friend bool operator==(const CCredential& credential, const std::optional<std::string>& given)
    {
        return credential.value == given;
    }

private:
    std::optional<std::string> value;
};

struct CBrokerSettings {
    std::string masked; // the url as it may be shown; never the password
    // The first (for MQTT the only) host: an IPv6 address without brackets,
    // as the broker libraries look it up.
    std::string host;
    int port = 0; // the url's, else the protocol's own for TLS or not
    bool tls = false;
    // From the url when it names a user or a password, else QBUS_USERNAME /
    // QBUS_PASSWORD.
    CCredential username;
    CCredential password;
    std::string caFile; // TLS only; empty when not given
    std::string certFile;
    std::string keyFile;
    std::size_t maxBuffered = 10000;
    std::chrono::milliseconds exitFlush{2000};
    std::string spoolFolder; // absolute; empty when there is none
    CSpoolLimits spoolLimits;
};

// How a protocol's url differs in what every broker url shares.
struct CBrokerUrlForm {
    std::string tlsScheme; // "mqtts": TLS, and the options cafile=, certfile=, keyfile=
    std::string authority; // what follows scheme:// when the url has no host
    int port = 0;          // without TLS
    int tlsPort = 0;
    // The protocol's own options, as a refusal of an unknown one lists them:
    // before and after the shared ones.
    std::vector<std::string> optionsBefore;
    std::vector<std::string> optionsAfter;
};

// The shared settings of `url`: its form first (known options, a host),
// then `readOwn()` for the protocol's own options, then max_buffered,
// exit_flush_ms, the TLS files, the credentials, and the exit spool last, so
// that a url refused makes no spool folder. Throws std::invalid_argument for a
// malformed url or unknown options. Without `exitSpool` there is no spool
// folder, and spool= is refused.
void ReadBrokerSettings(const CTransportUrl& url, const CBrokerUrlForm& form, bool exitSpool,
                        const CMessagingSettings& environment, CBrokerSettings& settings,
                        const std::function<void()>& readOwn);

template <class TSettings, class TReadOwn>
TSettings MakeBrokerSettings(const CTransportUrl& url, const CBrokerUrlForm& form, bool exitSpool,
                             const CMessagingSettings& environment, TReadOwn readOwn)
{
    TSettings settings;
    ReadBrokerSettings(url, form, exitSpool, environment, settings, [&] { readOwn(settings); });
    return settings;
}

} // namespace qel::messaging

#endif
