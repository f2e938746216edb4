#include "messaging/url/transporturl.h"

#include "messaging/url/percentencoding.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace qel::messaging {
namespace {

TEST(TransportUrl, PartsOfWellFormedUrls)
{
    const CTransportUrl mqtt = ParseTransportUrl("mqtts://me:p%40ss@broker.local:8884/ignored?qos=0&cafile=%2Fetc%2Fca.pem");
    EXPECT_EQ(mqtt.scheme, "mqtts");
    EXPECT_EQ(mqtt.user, "me");
    EXPECT_EQ(mqtt.password, "p@ss");
    EXPECT_TRUE(mqtt.hasPassword);
    EXPECT_EQ(mqtt.host, "broker.local");
    EXPECT_EQ(mqtt.port, 8884);
    EXPECT_EQ(mqtt.TextOption("cafile", ""), "/etc/ca.pem");
    EXPECT_EQ(mqtt.NumberOption("qos", 1), 0u);
    EXPECT_EQ(mqtt.masked, "mqtts://me:***@broker.local:8884/ignored?qos=0&cafile=%2Fetc%2Fca.pem");

    const CTransportUrl ipv6 = ParseTransportUrl("mqtt://[::1]:1883");
    EXPECT_EQ(ipv6.host, "::1");
    EXPECT_EQ(ipv6.port, 1883);
    EXPECT_FALSE(ipv6.hasPassword);

    const CTransportUrl file = ParseTransportUrl("file:/var/spool/a%3Fb?fsync=1&max_files=10");
    EXPECT_EQ(file.scheme, "file");
    EXPECT_EQ(file.path, "/var/spool/a?b");
    EXPECT_TRUE(file.FlagOption("fsync", false));
    EXPECT_EQ(file.NumberOption("max_files", 0), 10u);
    EXPECT_EQ(file.NumberOption("max_bytes", 77), 77u);

    const CTransportUrl bare6 = ParseTransportUrl("mqtt://[::1]");
    EXPECT_EQ(bare6.host, "::1");
    EXPECT_EQ(bare6.port, 0);

    const CTransportUrl user = ParseTransportUrl("mqtt://only-user@h");
    EXPECT_EQ(user.user, "only-user");
    EXPECT_FALSE(user.hasPassword);
    EXPECT_EQ(user.port, 0);
}

TEST(TransportUrl, AnAuthorityMayNameSeveralHosts)
{
    struct Case {
        const char* url;
        std::vector<std::pair<std::string, int>> hosts;
    };
    const Case cases[] = {
        {"amqp://h", {{"h", 0}}},
        {"amqp://u:p@a:1,b,[::1]:3,[fe80::1]/vhost", {{"a", 1}, {"b", 0}, {"::1", 3}, {"fe80::1", 0}}},
        {"amqp://a,b?x=1,2", {{"a", 0}, {"b", 0}}},
    };
    for (const Case& c : cases) {
        const CTransportUrl url = ParseTransportUrl(c.url);
        std::vector<std::pair<std::string, int>> hosts;
        for (const CUrlHost& host : url.hosts) {
            hosts.emplace_back(host.host, host.port);
        }
        EXPECT_EQ(hosts, c.hosts) << c.url;
        EXPECT_EQ(url.host, c.hosts.front().first) << c.url;
        EXPECT_EQ(url.port, c.hosts.front().second) << c.url;
    }
    EXPECT_EQ(ParseTransportUrl("amqp://u:p@a,b/v").masked, "amqp://u:***@a,b/v");
    EXPECT_EQ(ParseTransportUrl("amqp://a,b/v").path, "/v");
}

TEST(TransportUrl, MalformedUrlsAreRefusedWithoutShowingThePassword)
{
    const char* cases[] = {
        "",
        "no-scheme",
        ":empty-scheme",
        "mqtt://user:s3cret@host:99999",
        "mqtt://user:s3cret@host:port",
        "mqtt://user:s3cret@:1883",
        "mqtt://user:s3cret@[::1",
        "mqtt://user:s3cret@host?qos",
        "mqtt://user:s3cret@host?%zz=1",
        "amqp://user:s3cret@a,",
        "amqp://user:s3cret@a,:1",
        "amqp://user:s3cret@a,b:0",
        "amqp://user:s3cret@[::1]x",
        "mqtt://user:s3cret@host:",
    };
    for (const char* url : cases) {
        try {
            ParseTransportUrl(url);
            ADD_FAILURE() << url << " was accepted";
        } catch (const std::invalid_argument& e) {
            const std::string text = e.what();
            EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
            EXPECT_EQ(text.rfind("messaging transport url \"", 0), 0u) << text;
        }
    }
}

TEST(TransportUrl, MaskHidesEverythingThatMayHoldAPassword)
{
    struct Case {
        const char* url;
        const char* masked;
    };
    const Case cases[] = {
        {"memory:", "memory:"},
        {"mqtt://h:1883?qos=1", "mqtt://h:1883?qos=1"},
        {"mqtt://only-user@h", "mqtt://only-user@h"},
        {"mqtt://u:p@h:1883/?qos=1", "mqtt://u:***@h:1883/?qos=1"},
        {"mqtt://u:p:q@h", "mqtt://u:***@h"},
        {"mqtt://u:p@q@h", "mqtt://u:***@h"},
        {"mqtt://:p@h", "mqtt://:***@h"},
        {"mqtt://u:p%40q@h", "mqtt://u:***@h"},
        // An @ the credentials did not end at: hidden up to the last @.
        {"mqtt://u:p@h?spool=/a@b", "mqtt://***@b"},
        {"mqtt://ops:12/x@host", "mqtt://***@host"},
        {"mqtt://only-user@h/x@y", "mqtt://***@y"},
        {"mqtt:user:s3cr3t@h", "mqtt:***@h"},
        {"file:/var/a@b/c?fsync=1", "file:***@b/c?fsync=1"},
        {"file:@", "file:***@"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ParseTransportUrl(c.url).masked, c.masked) << c.url;
    }
}

TEST(TransportUrl, ErrorsQuoteOnlyOptionsAfterTheMaskedPart)
{
    struct Case {
        const char* url;
        const char* shown; // OptionInError("x")
    };
    const Case cases[] = {
        {"file:/a?x=1", "x=\"1\""},
        {"file:/a?x=%40", "x=\"@\""},
        {"mqtt://u:p@h?x=1", "x=\"1\""},
        {"file:/a@b?x=1", "x=\"1\""},
        {"file:/a?x=1@b", "x"},
        {"file:/a?x=1&y=@b", "x"},
        {"file:/a?x=1@b&x=2", "x=\"2\""}, // the later value is the one kept
        {"file:/a?x=1&x=2@b", "x"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ParseTransportUrl(c.url).OptionInError("x"), c.shown) << c.url;
    }
}

TEST(TransportUrl, AFileUrlNamesNoHostButThisOne)
{
    const std::pair<const char*, const char*> local[] = {
        {"file:///var/spool/m", "/var/spool/m"},
        {"file://localhost/var/spool/m?fsync=1", "/var/spool/m"},
        {"file://LocalHost/a%20b", "/a b"},
        {"file://", ""},
    };
    for (const auto& [url, path] : local) {
        EXPECT_EQ(ParseTransportUrl(url).path, path) << url;
    }
    const std::pair<const char*, const char*> refused[] = {
        {"file://var/spool/m", "names the host \"var\""},
        {"file://broker.example/var/spool", "names the host \"broker.example\""},
        {"file://localhost:1/var", "names the host \"localhost:1\""},
        {"file://[::1]/var", "names the host \"[::1]\""},
        {"file://ops:s3cret@localhost/var", "names a host"},
    };
    for (const auto& [url, why] : refused) {
        try {
            ParseTransportUrl(url);
            ADD_FAILURE() << url << " was accepted";
        } catch (const std::invalid_argument& e) {
            const std::string text = e.what();
            EXPECT_NE(text.find(why), std::string::npos) << text;
            EXPECT_NE(text.find("file:///PATH or file://localhost/PATH"), std::string::npos) << text;
            EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
        }
    }
}

TEST(TransportUrl, OptionsAreCheckedByName)
{
    const CTransportUrl url = ParseTransportUrl("file:/x?fsync=yes&max_files=-1&typo=1");
    EXPECT_THROW(url.RequireKnownOptions({"fsync", "max_files"}), std::invalid_argument);
    EXPECT_THROW(url.FlagOption("fsync", false), std::invalid_argument);
    EXPECT_THROW(url.NumberOption("max_files", 0), std::invalid_argument);
    EXPECT_NO_THROW(url.RequireKnownOptions({"fsync", "max_files", "typo"}));
}

TEST(PercentEncoding, EscapesEachRuleSetsBytesAndReadsThemBack)
{
    struct Case {
        std::string text;
        std::string unreserved; // PercentEncodeUnreserved
        std::string urlPath;    // PercentEncodeUrlPath
    };
    const Case cases[] = {
        {"", "", ""},
        {"AZaz09-_.", "AZaz09-_.", "AZaz09-_."},
        {"/var/spool/a b", "%2Fvar%2Fspool%2Fa%20b", "/var/spool/a b"},
        {"100%?x=1&y", "100%25%3Fx%3D1%26y", "100%25%3Fx=1&y"},
        {"~+!*'()@:#", "%7E%2B%21%2A%27%28%29%40%3A%23", "~+!*'()@:#"},
        {std::string("\0\x7F\xFF", 3), "%00%7F%FF", std::string("\0\x7F\xFF", 3)},
        {"\xC3\xA9t\xC3\xA9", "%C3%A9t%C3%A9", "\xC3\xA9t\xC3\xA9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.unreserved);
        EXPECT_EQ(PercentEncodeUnreserved(c.text), c.unreserved);
        EXPECT_EQ(PercentEncodeUrlPath(c.text), c.urlPath);
        EXPECT_EQ(PercentDecode(c.unreserved), c.text);
        EXPECT_EQ(PercentDecode(c.urlPath), c.text);
    }
}

TEST(PercentEncoding, EveryByteValueSurvivesBothEncodings)
{
    std::string everyByte;
    for (int c = 0; c < 256; ++c) {
        everyByte += static_cast<char>(c);
    }
    const std::string unreserved = PercentEncodeUnreserved(everyByte);
    // 65 bytes stand for themselves, the other 191 become three.
    EXPECT_EQ(unreserved.size(), 65u + 191u * 3u);
    EXPECT_EQ(unreserved.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.%"),
              std::string::npos);
    EXPECT_EQ(PercentDecode(unreserved), everyByte);

    const std::string urlPath = PercentEncodeUrlPath(everyByte);
    EXPECT_EQ(urlPath.size(), 256u + 2u * 2u);
    EXPECT_EQ(urlPath.find('?'), std::string::npos);
    EXPECT_EQ(PercentDecode(urlPath), everyByte);
}

TEST(PercentEncoding, DecodingTakesEitherCaseAndRefusesBadEscapes)
{
    EXPECT_EQ(PercentDecode("%2f%2F%41b"), "//Ab");
    EXPECT_EQ(PercentDecode("%2541"), "%41"); // decoded once only
    for (const char* bad : {"%", "a%", "%4", "a%4", "%zz", "%4g", "%g4", "%%41", "% 41", "%-1"}) {
        EXPECT_EQ(PercentDecode(bad), std::nullopt) << bad;
    }
}

} // namespace
} // namespace qel::messaging
