// An MQTT url and the environment as the options a transport runs with, and
// the exact texts of the urls refused. No broker is involved.
#include "messaging/mqtt/mqttsettings.h"

#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace qel {
namespace {

using messaging::CMessagingSettings;
using messaging::CMqttSettings;

CMqttSettings Settings(const std::string& url, bool exitSpool = false, const CMessagingSettings& environment = {})
{
    return messaging::MakeMqttSettings(messaging::ParseTransportUrl(url), exitSpool, environment);
}

std::string Refusal(const std::string& url, bool exitSpool = false)
{
    try {
        Settings(url, exitSpool);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "accepted";
}

TEST(MqttSettings, UrlsBecomeTheOptionsTheyName)
{
    struct CCase {
        const char* url;
        const char* host;
        int port;
        bool tls;
        int qos;
        std::size_t maxBuffered;
        long long exitFlushMs;
        int keepAlive;
    };
    const CCase cases[] = {
        {"mqtt://broker", "broker", 1883, false, 1, 10000, 2000, 60},
        {"mqtts://broker", "broker", 8883, true, 1, 10000, 2000, 60},
        {"mqtt://broker:1999/?qos=0&max_buffered=5&exit_flush_ms=0&keepalive=0", "broker", 1999, false, 0, 5, 0, 0},
        {"mqtt://[::1]:1884?qos=2&keepalive=65535", "::1", 1884, false, 2, 10000, 2000, 65535},
        {"mqtt://h?exit_flush_ms=999999999999", "h", 1883, false, 1, 10000, 24ll * 3600 * 1000, 60},
    };
    for (const CCase& c : cases) {
        const CMqttSettings s = Settings(c.url);
        EXPECT_EQ(s.masked, c.url);
        EXPECT_EQ(s.host, c.host) << c.url;
        EXPECT_EQ(s.port, c.port) << c.url;
        EXPECT_EQ(s.tls, c.tls) << c.url;
        EXPECT_EQ(s.qos, c.qos) << c.url;
        EXPECT_EQ(s.maxBuffered, c.maxBuffered) << c.url;
        EXPECT_EQ(s.exitFlush.count(), c.exitFlushMs) << c.url;
        EXPECT_EQ(s.keepAliveSeconds, c.keepAlive) << c.url;
        EXPECT_TRUE(s.spoolFolder.empty()) << c.url;
    }
}

TEST(MqttSettings, CredentialsComeFromTheUrlElseFromTheEnvironment)
{
    CMessagingSettings environment;
    environment.username = "env-user";
    environment.password = "env-pass";
    struct CCase {
        const char* url;
        std::optional<std::string> username;
        std::optional<std::string> password;
    };
    const CCase cases[] = {
        {"mqtt://h", std::string("env-user"), std::string("env-pass")},
        {"mqtt://me@h", std::string("me"), std::nullopt},
        {"mqtt://me:p%40ss@h", std::string("me"), std::string("p@ss")},
        {"mqtt://:secret@h", std::string(), std::string("secret")},
    };
    for (const CCase& c : cases) {
        const CMqttSettings s = Settings(c.url, false, environment);
        EXPECT_EQ(s.username, c.username) << c.url;
        EXPECT_EQ(s.password, c.password) << c.url;
    }
    EXPECT_EQ(Settings("mqtt://h").username, std::nullopt);
}

TEST(MqttSettings, TheExitSpoolIsTheDefaultOrTheOneNamedWithItsLimits)
{
    testing::CTempFolder home;
    testing::CTempFolder named;
    CMessagingSettings environment;
    environment.defaultSpoolFolder = home.path + "/spool";
    EXPECT_EQ(Settings("mqtt://h", true, environment).spoolFolder, home.path + "/spool");
    const CMqttSettings s = Settings(
        "mqtt://h?spool=" + named.path + "&spool_fsync=1&spool_max_files=7&spool_max_bytes=900", true, environment);
    EXPECT_EQ(s.spoolFolder, named.path);
    EXPECT_TRUE(s.spoolLimits.fsync);
    EXPECT_EQ(s.spoolLimits.maxFiles, 7u);
    EXPECT_EQ(s.spoolLimits.maxBytes, 900u);
    EXPECT_TRUE(Settings("mqtt://h?spool=", true, environment).spoolFolder.empty());
    EXPECT_TRUE(Settings("mqtt://h", false, environment).spoolFolder.empty());
}

TEST(MqttSettings, RefusedUrlsSayExactlyWhy)
{
    const std::pair<const char*, const char*> cases[] = {
        {"mqtt://h?qos=3", "messaging transport url \"mqtt://h?qos=3\": option qos=\"3\" is not 0, 1 or 2"},
        {"mqtt://h?max_buffered=0",
         "messaging transport url \"mqtt://h?max_buffered=0\": option max_buffered must be at least 1"},
        {"mqtt://h?keepalive=70000",
         "messaging transport url \"mqtt://h?keepalive=70000\": option keepalive=\"70000\" is more than 65535 seconds"},
        {"mqtt://h/a/path",
         "messaging transport url \"mqtt://h/a/path\": an MQTT url takes no path; the topic is the message "
         "destination"},
        {"mqtt:h", "messaging transport url \"mqtt:h\": expected mqtt://[user[:password]@]host[:port][?options]"},
        {"mqtt://a,b", "messaging transport url \"mqtt://a,b\": an MQTT url takes one host"},
        {"mqtts://h?keyfile=/etc/hostname",
         "messaging transport url \"mqtts://h?keyfile=/etc/hostname\": option keyfile needs certfile"},
        {"mqtts://h?cafile=/nonexistent/ca.crt",
         "messaging transport url \"mqtts://h?cafile=/nonexistent/ca.crt\": option cafile=\"/nonexistent/ca.crt\" "
         "cannot be read"},
        {"mqtt://h?spool=/tmp",
         "messaging transport url \"mqtt://h?spool=/tmp\": option spool is not taken here: what is not delivered "
         "stays where it came from"},
    };
    for (const auto& [url, text] : cases) {
        EXPECT_EQ(Refusal(url), text);
    }
    // Options of mqtts:// are unknown to mqtt://, and a password is never quoted.
    EXPECT_NE(Refusal("mqtt://h?cafile=/etc/hostname").find("cafile"), std::string::npos);
    const std::string masked = Refusal("mqtt://someone:Secret-99@h?colour=blue");
    EXPECT_EQ(masked.find("Secret-99"), std::string::npos) << masked;
    EXPECT_NE(masked.find("someone:***@h"), std::string::npos) << masked;
}

} // namespace
} // namespace qel
