// What every broker url shares, read once for MQTT and AMQP alike: the host
// in one form, the default ports, and the TLS option block. No broker is
// involved.
#include "messaging/amqp/amqpsettings.h"
#include "messaging/mqtt/mqttsettings.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>

namespace qel {
namespace {

using messaging::CBrokerSettings;

CBrokerSettings Shared(const std::string& url)
{
    const messaging::CTransportUrl parsed = messaging::ParseTransportUrl(url);
    if (parsed.scheme.rfind("mqtt", 0) == 0) {
        return messaging::MakeMqttSettings(parsed, false, {});
    }
    return messaging::MakeAmqpSettings(parsed, false, {});
}

std::string Refusal(const std::string& url)
{
    try {
        Shared(url);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "accepted";
}

TEST(BrokerSettings, EveryProtocolReadsTheHostPortAndTlsFilesAlike)
{
    struct CCase {
        std::string url;
        const char* host;
        int port;
        bool tls;
        const char* caFile;
        const char* certFile;
        const char* keyFile;
    };
    const std::string file = "/etc/hostname";
    const CCase cases[] = {
        {"mqtt://[::1]", "::1", 1883, false, "", "", ""},
        {"amqp://[::1]", "::1", 5672, false, "", "", ""},
        {"mqtts://[fe80::1]", "fe80::1", 8883, true, "", "", ""},
        {"amqps://[fe80::1]", "fe80::1", 5671, true, "", "", ""},
        {"mqtts://[::1]:9?cafile=" + file + "&certfile=" + file, "::1", 9, true, "/etc/hostname", "/etc/hostname", ""},
        {"amqps://[::1]:9,b?cafile=" + file + "&certfile=" + file + "&keyfile=" + file, "::1", 9, true,
         "/etc/hostname", "/etc/hostname", "/etc/hostname"},
    };
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.url);
        const CBrokerSettings s = Shared(c.url);
        EXPECT_EQ(s.host, c.host);
        EXPECT_EQ(s.port, c.port);
        EXPECT_EQ(s.tls, c.tls);
        EXPECT_EQ(s.caFile, c.caFile);
        EXPECT_EQ(s.certFile, c.certFile);
        EXPECT_EQ(s.keyFile, c.keyFile);
    }
}

TEST(BrokerSettings, EveryProtocolRefusesTheTlsOptionsAlike)
{
    const std::pair<std::string, std::string> cases[] = {
        {"?keyfile=/etc/hostname", "option keyfile needs certfile"},
        {"?certfile=/nonexistent/c.pem", "option certfile=\"/nonexistent/c.pem\" cannot be read"},
        {"?certfile=/etc/hostname&keyfile=/nonexistent/k.pem", "option keyfile=\"/nonexistent/k.pem\" cannot be read"},
    };
    for (const char* scheme : {"mqtts", "amqps"}) {
        for (const auto& [options, why] : cases) {
            const std::string url = std::string(scheme) + "://h" + options;
            EXPECT_EQ(Refusal(url), "messaging transport url \"" + url + "\": " + why);
        }
        // Without TLS there are no TLS options.
        const std::string plain = std::string(scheme, 4) + "://h?cafile=/etc/hostname";
        EXPECT_NE(Refusal(plain).find("unknown option \"cafile\""), std::string::npos) << plain;
    }
}

} // namespace
} // namespace qel
