// An AMQP url and the environment as the options a transport runs with, the
// exact texts of the urls refused, and the addresses a send refuses. No
// broker is involved.
#include "messaging/amqp/amqpsettings.h"
#include "messaging/interface/transportregistry.h"

#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace qel {
namespace {

using messaging::CAmqpSettings;
using messaging::CMessagingSettings;

// Parses the url and then applies its options, so a refusal from either step reaches the caller.
// By default there is no exit spool and nothing comes from the environment.
CAmqpSettings Settings(const std::string& url, bool exitSpool = false, const CMessagingSettings& environment = {})
{
    return messaging::MakeAmqpSettings(messaging::ParseTransportUrl(url), exitSpool, environment);
}

// Gives the text of the refusal, or "accepted" for a url that passes, so that a missing refusal
// shows up as a plain text difference. An exception of another type is not caught and fails the
// test.
std::string Refusal(const std::string& url, bool exitSpool = false)
{
    try {
        Settings(url, exitSpool);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "accepted";
}

// The hosts as "host:port" texts.
std::vector<std::string> Hosts(const CAmqpSettings& settings)
{
    // The brackets of an IPv6 address are gone by now: "[::1]:5674" in a url comes out here as
    // "::1:5674".
    std::vector<std::string> hosts;
    for (const messaging::CAmqpHost& host : settings.hosts) {
        hosts.push_back(host.host + ":" + std::to_string(host.port));
    }
    return hosts;
}

TEST(AmqpSettings, UrlsBecomeTheOptionsTheyName)
{
    struct CCase {
        const char* url;
        std::vector<std::string> hosts;
        bool tls;
        const char* vhost;
        std::size_t maxBuffered;
        long long exitFlushMs;
        int heartbeat;
        const char* exchange;
        bool declareQuorum;
    };
    // A host without a port takes the one of its scheme, 5672 or 5671, even when its neighbour in
    // the list names another. The vhost is percent-decoded, and a missing one, a bare slash and
    // %2F all mean "/". An exit_flush_ms beyond a day is cut to 24 hours (86,400,000 ms) and not
    // refused, unlike a heartbeat above 65535.
    const CCase cases[] = {
        {"amqp://rabbit", {"rabbit:5672"}, false, "/", 10000, 2000, 10, "", false},
        {"amqps://rabbit", {"rabbit:5671"}, true, "/", 10000, 2000, 10, "", false},
        {"amqp://a:5673,b,[::1]:5674/", {"a:5673", "b:5672", "::1:5674"}, false, "/", 10000, 2000, 10, "", false},
        {"amqp://a/%2F", {"a:5672"}, false, "/", 10000, 2000, 10, "", false},
        {"amqp://a/prod%2Feu%20west", {"a:5672"}, false, "prod/eu west", 10000, 2000, 10, "", false},
        {"amqp://a?max_buffered=5&exit_flush_ms=0&heartbeat=0&exchange=metrics", {"a:5672"}, false, "/", 5, 0, 0,
         "metrics", false},
        {"amqps://a,b:5999/ops?declare=quorum&heartbeat=65535", {"a:5671", "b:5999"}, true, "ops", 10000, 2000, 65535,
         "", true},
        {"amqp://h?exit_flush_ms=999999999999", {"h:5672"}, false, "/", 10000, 24ll * 3600 * 1000, 10, "", false},
    };
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.url);
        const CAmqpSettings s = Settings(c.url);
        // None of these urls holds a password, so the masked form must equal the url as written.
        EXPECT_EQ(s.masked, c.url);
        EXPECT_EQ(Hosts(s), c.hosts);
        EXPECT_EQ(s.tls, c.tls);
        EXPECT_EQ(s.vhost, c.vhost);
        EXPECT_EQ(s.maxBuffered, c.maxBuffered);
        EXPECT_EQ(s.exitFlush.count(), c.exitFlushMs);
        EXPECT_EQ(s.heartbeatSeconds, c.heartbeat);
        EXPECT_EQ(s.exchange, c.exchange);
        EXPECT_EQ(s.declareQuorum, c.declareQuorum);
        // Settings() was called without an exit spool, so no folder may be set.
        EXPECT_TRUE(s.spoolFolder.empty());
    }
}

TEST(AmqpSettings, CredentialsComeFromTheUrlElseFromTheEnvironmentElseGuest)
{
    CMessagingSettings environment;
    environment.username = "env-user";
    environment.password = "env-pass";
    CMessagingSettings onlyUser;
    onlyUser.username = "env-user";
    struct CCase {
        const char* url;
        const CMessagingSettings* environment;
        const char* username;
        const char* password;
        const char* masked;
    };
    const CMessagingSettings none;
    // User and password are taken as a pair from one source. A url that names either of them shuts
    // out the environment altogether: "me@h" does not pick up env-pass. In the same way an
    // environment with only a user does not borrow the guest password; guest is used when neither
    // source names anything. The password is percent-decoded (p%40ss is p@ss), while the masked
    // url shows *** in its place.
    const CCase cases[] = {
        {"amqp://h", &environment, "env-user", "env-pass", "amqp://h"},
        {"amqp://h", &onlyUser, "env-user", "", "amqp://h"},
        {"amqp://h", &none, "guest", "guest", "amqp://h"},
        {"amqp://me@h", &environment, "me", "", "amqp://me@h"},
        {"amqp://me:p%40ss@a,b/v", &environment, "me", "p@ss", "amqp://me:***@a,b/v"},
        {"amqp://:secret@h", &environment, "", "secret", "amqp://:***@h"},
    };
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.url);
        const CAmqpSettings s = Settings(c.url, false, *c.environment);
        EXPECT_EQ(s.username, c.username);
        EXPECT_EQ(s.password, c.password);
        EXPECT_EQ(s.masked, c.masked);
    }
}

TEST(AmqpSettings, TheExitSpoolIsTheDefaultOrTheOneNamedWithItsLimits)
{
    testing::CTempFolder home;
    testing::CTempFolder named;
    CMessagingSettings environment;
    environment.defaultSpoolFolder = home.path + "/spool";
    // With an exit spool asked for and no folder in the url, the environment's default folder is
    // used.
    EXPECT_EQ(Settings("amqp://h", true, environment).spoolFolder, home.path + "/spool");
    const CAmqpSettings s = Settings(
        "amqp://h?spool=" + named.path + "&spool_fsync=1&spool_max_files=7&spool_max_bytes=900", true, environment);
    // The folder in the url wins over the default, and the limits written beside it go with it.
    EXPECT_EQ(s.spoolFolder, named.path);
    EXPECT_TRUE(s.spoolLimits.fsync);
    EXPECT_EQ(s.spoolLimits.maxFiles, 7u);
    EXPECT_EQ(s.spoolLimits.maxBytes, 900u);
    // Naming the option without a folder switches the spool off, even though the environment has a
    // default. On the next line the caller wants no exit spool, and the default is then ignored.
    EXPECT_TRUE(Settings("amqp://h?spool=", true, environment).spoolFolder.empty());
    EXPECT_TRUE(Settings("amqp://h", false, environment).spoolFolder.empty());
}

TEST(AmqpSettings, RefusedUrlsSayExactlyWhy)
{
    const std::string prefix = "messaging transport url \"";
    // The texts are compared whole, so a change of wording in the settings code has to be made
    // here too. The unknown-option text lists the known options in order, and a new option changes
    // it. The TLS options are known to amqps only, which is why cafile is unknown under amqp. The
    // exchange name of 256 bytes is one over its limit. The spool option is refused because
    // Refusal() asks for no exit spool by default.
    const std::pair<std::string, std::string> cases[] = {
        {"amqp://h?max_buffered=0", "option max_buffered must be at least 1"},
        {"amqp://h?heartbeat=70000", "option heartbeat=\"70000\" is more than 65535 seconds"},
        {"amqp://h?declare=classic", "option declare=\"classic\" is not quorum"},
        {"amqp://h?declare=quorum&exchange=x",
         "option declare=quorum declares the queue the default exchange routes to, and cannot go with exchange="},
        {"amqp://h?exchange=" + std::string(256, 'x'), "option exchange is longer than 255 bytes"},
        {"amqp://h/a/b", "the vhost is one path segment; write a / inside it as %2F"},
        {"amqp://h/%zz", "bad percent escape in the vhost"},
        {"amqp:h", "expected amqp://[user[:password]@]host[:port][,host[:port]...][/vhost][?options]"},
        {"amqp://a,,b", "no host"},
        {"amqp://a,b:x", "port \"x\" is not a number from 1 to 65535"},
        {"amqps://h?keyfile=/etc/hostname", "option keyfile needs certfile"},
        {"amqps://h?cafile=/nonexistent/ca.crt", "option cafile=\"/nonexistent/ca.crt\" cannot be read"},
        {"amqp://h?cafile=/etc/hostname",
         "unknown option \"cafile\"; known: max_buffered, exit_flush_ms, spool, spool_fsync, spool_max_files, "
         "spool_max_bytes, heartbeat, exchange, declare"},
        {"amqp://h?spool=/tmp", "option spool is not taken here: what is not delivered stays where it came from"},
    };
    for (const auto& [url, why] : cases) {
        // The url is quoted back as written, which holds because no case here has a password to
        // mask.
        EXPECT_EQ(Refusal(url), prefix + url + "\": " + why);
    }
    // A password is never quoted.
    const std::string masked = Refusal("amqp://someone:Secret-99@a,b?colour=blue");
    // The absence of the password alone would also pass for a text that quotes no url; the second
    // check makes sure the masked url is there, with its hosts and options intact.
    EXPECT_EQ(masked.find("Secret-99"), std::string::npos) << masked;
    EXPECT_NE(masked.find("\"amqp://someone:***@a,b?colour=blue\""), std::string::npos) << masked;
}

// Refused at the send, before anything goes to the network.
TEST(AmqpTransport, AnAddressThatCannotGoOverAmqpIsRefusedAtTheSend)
{
    // The refusals must come out of Send() itself, so nothing has to listen at this address. The
    // spool is switched off, so no folder is used either.
    const std::shared_ptr<messaging::CTransport> transport = messaging::MakeTransport("amqp://127.0.0.1:1?spool=");
    struct CCase {
        std::u16string destination;
        std::u16string replyAddress;
        std::string why;
    };
    // The limit of 255 counts UTF-8 bytes, not characters: 128 times U+00E9 is 128 UTF-16 units
    // but 256 bytes, one too many. In the error text a lone surrogate is shown as the replacement
    // character (EF BF BD) and a control character as an escape such as \x01, so the text stays
    // printable.
    const CCase cases[] = {
        {u"", u"", "destination \"\" cannot be an AMQP routing key: it is empty"},
        {u"Q\xD800", u"", "destination \"Q\xEF\xBF\xBD\" cannot be an AMQP routing key: it is not valid UTF-16"},
        {std::u16string(256, u'q'), u"",
         "destination \"" + std::string(256, 'q') + "\" cannot be an AMQP routing key: it is longer than 255 bytes"},
        {std::u16string(128, u'\u00e9'), u"", "cannot be an AMQP routing key: it is longer than 255 bytes"},
        {u"queue", u"reply\x01" + std::u16string(255, u'r'),
         "reply address \"reply\\x01" + std::string(255, 'r') +
             "\" cannot be an AMQP reply-to address: it is longer than 255 bytes"},
    };
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.why);
        try {
            transport->Send(messaging::SentMessage{c.destination, c.replyAddress, u"<refused/>"});
            // Records the failure without leaving the loop, so the remaining addresses are still
            // tried.
            ADD_FAILURE() << "sent";
        } catch (const std::invalid_argument& refused) {
            // A search and not a comparison, since one case gives only the end of its text.
            EXPECT_NE(std::string(refused.what()).find(c.why), std::string::npos) << refused.what();
        }
    }
    // A bound of zero leaves no time to deliver anything, so true here shows that the refused
    // messages were not queued.
    EXPECT_TRUE(transport->Shutdown(std::chrono::milliseconds(0)));
}

} // namespace
} // namespace qel
