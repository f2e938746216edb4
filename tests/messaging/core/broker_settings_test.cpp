// What every broker url shares, read once for MQTT and AMQP alike: the host
// in one form, the default ports, and the TLS option block. No broker is
// involved.
#include "messaging/amqp/amqpsettings.h"
#include "messaging/mqtt/mqttsettings.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace qel {
namespace {

using messaging::CBrokerSettings;

// The shared settings of `url` as one text, or why it is refused.
std::string Shared(const std::string& url)
{
    try {
        const messaging::CTransportUrl parsed = messaging::ParseTransportUrl(url);
        const CBrokerSettings s = parsed.scheme.rfind("mqtt", 0) == 0
                                      ? CBrokerSettings(messaging::MakeMqttSettings(parsed, false, {}))
                                      : CBrokerSettings(messaging::MakeAmqpSettings(parsed, false, {}));
        return s.host + " port " + std::to_string(s.port) + (s.tls ? " tls" : "") + " ca=" + s.caFile +
               " cert=" + s.certFile + " key=" + s.keyFile;
    } catch (const std::invalid_argument& e) {
        const std::string prefix = "messaging transport url \"" + url + "\": ";
        const std::string what = e.what();
        return what.rfind(prefix, 0) == 0 ? "refused: " + what.substr(prefix.size()) : what;
    }
}

TEST(BrokerSettings, EveryProtocolReadsTheHostPortAndTlsOptionsAlike)
{
    struct CCase {
        const char* after; // what follows scheme://
        const char* settings;
    };
    const CCase cases[] = {
        {"[fe80::1]:9", "fe80::1 port 9 tls ca= cert= key="},
        {"[::1]:9?cafile=/etc/hostname&certfile=/etc/hostname",
         "::1 port 9 tls ca=/etc/hostname cert=/etc/hostname key="},
        {"h:9?certfile=/etc/hostname&keyfile=/etc/hostname", "h port 9 tls ca= cert=/etc/hostname key=/etc/hostname"},
        {"h?keyfile=/etc/hostname", "refused: option keyfile needs certfile"},
        {"h?certfile=/nonexistent/c.pem", "refused: option certfile=\"/nonexistent/c.pem\" cannot be read"},
        {"h?certfile=/etc/hostname&keyfile=/nonexistent/k.pem",
         "refused: option keyfile=\"/nonexistent/k.pem\" cannot be read"},
    };
    for (const std::string scheme : {"mqtts", "amqps"}) {
        for (const CCase& c : cases) {
            EXPECT_EQ(Shared(scheme + "://" + c.after), c.settings) << scheme;
        }
    }
    // The default ports; without TLS there are no TLS options.
    EXPECT_EQ(Shared("mqtts://[::1]"), "::1 port 8883 tls ca= cert= key=");
    EXPECT_EQ(Shared("amqps://[::1]"), "::1 port 5671 tls ca= cert= key=");
    EXPECT_EQ(Shared("mqtt://[::1]"), "::1 port 1883 ca= cert= key=");
    EXPECT_EQ(Shared("amqp://[::1],b"), "::1 port 5672 ca= cert= key=");
    for (const std::string scheme : {"mqtt", "amqp"}) {
        EXPECT_NE(Shared(scheme + "://h?cafile=/etc/hostname").find("unknown option \"cafile\""), std::string::npos)
            << scheme;
    }
}

} // namespace
} // namespace qel
