// The messaging functions as an application's own tests use them.
#include <qel/messaging.h>
#include <qel/metricreader.h>
#include <qel/vxmetricsw.h>

#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>
#include <string>

namespace qel {
namespace {

TEST(MessagingApi, MemoryTransportCapturesWhatAnApplicationSends)
{
    messaging::UseTransport("memory:");
    messaging::TakeSentMessages();
    ASSERT_TRUE(CVXMetricsw::SendMetrics(CVXMetricsw::DOMAIN_UPTIME, u"web", u"w1", u"up", u"ops", 1.0, false)
                    .succeeded);
    ASSERT_TRUE(CVXMetricsw::SendMetrics(CVXMetricsw::DOMAIN_UPTIME, u"web", u"w2", u"up", u"ops", 2.0, false)
                    .succeeded);
    EXPECT_TRUE(messaging::Flush(std::chrono::milliseconds(100)));

    const std::vector<messaging::SentMessage> sent = messaging::TakeSentMessages();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].destination, u"QEL/MFG/BACKEND/METRICS/MSG");
    EXPECT_NE(sent[0].contents.find(u"<INSTANCE>w1</INSTANCE>"), std::u16string::npos);
    EXPECT_NE(sent[1].contents.find(u"<INSTANCE>w2</INSTANCE>"), std::u16string::npos);
    // Each with an id of its own, as a broker transport would send it.
    const std::regex madeId("[0-9a-f]{32}-[1-9][0-9]*");
    EXPECT_TRUE(std::regex_match(sent[0].messageId, madeId)) << sent[0].messageId;
    EXPECT_TRUE(std::regex_match(sent[1].messageId, madeId)) << sent[1].messageId;
    EXPECT_NE(sent[0].messageId, sent[1].messageId);
    EXPECT_TRUE(messaging::TakeSentMessages().empty());
}

TEST(MessagingApi, WhatAnApplicationSentReadsBackIntoItsFields)
{
    messaging::UseTransport("memory:");
    messaging::TakeSentMessages();
    CVXMetricsw metric(CVXMetricsw::DOMAIN_DATABASE, u"orders", u"db1", u"rows", u"dba", 12.5, false);
    metric.SetDateTime(u"01/02/2006 03:04:05:060");
    metric.SetWorker(u"w<1>");
    metric.AddDataPair(u"TABLE", u"order_lines");
    metric.AddDataPair(u"ATTR_1", u"a & b");
    ASSERT_TRUE(metric.SendMetricsValue().succeeded);

    const std::vector<messaging::SentMessage> sent = messaging::TakeSentMessages();
    ASSERT_EQ(sent.size(), 1u);
    const MetricDocumentFields fields = ReadMetricDocument(sent[0].contents);
    EXPECT_EQ(fields.domain, u"DATABASE");
    EXPECT_EQ(fields.system, u"orders");
    EXPECT_EQ(fields.instance, u"db1");
    EXPECT_EQ(fields.context, u"rows");
    EXPECT_EQ(fields.dateTime, u"01/02/2006 03:04:05:060");
    EXPECT_EQ(fields.groupContact, u"dba");
    EXPECT_EQ(fields.countValue, u"12.500");
    EXPECT_EQ(fields.hostName, u"");
    EXPECT_EQ(fields.worker, u"w<1>");
    EXPECT_EQ(fields.dataPairs, (std::vector<std::pair<std::u16string, std::u16string>>{
                                    {u"ATTR_1", u"a & b"}, {u"TABLE", u"order_lines"}}));

    // A refusal reaches the application as the standard exception it is.
    EXPECT_THROW(ReadMetricDocument(sent[0].contents.substr(0, 100)), std::invalid_argument);
}

TEST(MessagingApi, AFullMemoryStoreRefusesTheNextSendAndTakingMakesRoom)
{
    const auto send = [](double value) {
        return CVXMetricsw::SendMetrics(CVXMetricsw::DOMAIN_UPTIME, u"web", u"w1", u"up", u"ops", value, false);
    };
    messaging::UseTransport("memory:");
    messaging::TakeSentMessages();
    messaging::UseTransport("memory:?max=3");
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        for (int i = 1; i <= 3; ++i) {
            ASSERT_TRUE(send(i).succeeded);
        }
        const SendMetricsResultw refused = send(4);
        EXPECT_FALSE(refused.succeeded);
        EXPECT_EQ(refused.errorMessage, u"the memory transport is full (3 messages held, max=3): take them with "
                                        u"qel::messaging::TakeSentMessages() to make room");
        // Nothing kept is lost, and the refused one is not among them.
        const std::vector<messaging::SentMessage> taken = messaging::TakeSentMessages();
        ASSERT_EQ(taken.size(), 3u);
        for (int i = 1; i <= 3; ++i) {
            EXPECT_EQ(ReadMetricDocument(taken[static_cast<std::size_t>(i - 1)].contents).countValue,
                      std::u16string(1, static_cast<char16_t>(u'0' + i)) + u".000");
        }
    }
    messaging::UseTransport("memory:");
}

TEST(MessagingApi, UnknownOrMalformedUrlsAreRefusedWithAReason)
{
    messaging::UseTransport("memory:");
    for (const std::string url : {"", "memory", "memory:extra", "carrier-pigeon://loft", "MEMORY:", "memory:?max=0",
                                  "memory:?max=many", "memory:?colour=blue"}) {
        try {
            messaging::UseTransport(url);
            ADD_FAILURE() << url << " was accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find("\"" + url + "\""), std::string::npos) << e.what();
        }
    }
    // A refused url leaves the transport in use as it was.
    messaging::TakeSentMessages();
    ASSERT_TRUE(CVXMetricsw::SendMetrics(CVXMetricsw::DOMAIN_UPTIME, u"web", u"w1", u"up", u"ops", 1.0, false)
                    .succeeded);
    EXPECT_EQ(messaging::TakeSentMessages().size(), 1u);
}

TEST(MessagingApi, RefusedUrlsNeverShowTheirPassword)
{
    struct Case {
        std::string url;
        std::string password; // or the piece of it most at risk
        std::string error;    // what the refusal says, whole
    };
    const Case cases[] = {
        // A password holding / ? # @ : or written without //.
        {"mqtt://ops:hunter/2@127.0.0.1", "hunter",
         R"(messaging transport url "mqtt://***@127.0.0.1": the port is not a number from 1 to 65535)"},
        {"mqtt://ops:hun?ter@127.0.0.1", "hun",
         R"(messaging transport url "mqtt://***@127.0.0.1": an option is not name=value)"},
        {"mqtt://u:p?qos=1@h", "p?", R"(messaging transport url "mqtt://***@h": the port is not a number from 1 to 65535)"},
        {"mqtt://ops:hun#ter@127.0.0.1?colour=blue", "hun#ter",
         R"(messaging transport url "mqtt://ops:***@127.0.0.1?colour=blue": unknown option "colour"; known: qos, max_buffered, exit_flush_ms, spool, spool_fsync, spool_max_files, spool_max_bytes, keepalive)"},
        {"mqtt://ops:hun@ter@127.0.0.1?qos=3", "hun@ter",
         R"(messaging transport url "mqtt://ops:***@127.0.0.1?qos=3": option qos="3" is not 0, 1 or 2)"},
        {"mqtt://ops:hun:ter@127.0.0.1:0", "hun:ter",
         R"(messaging transport url "mqtt://***@127.0.0.1:0": port "0" is not a number from 1 to 65535)"},
        {"mqtt:user:s3cr3t@h", "s3cr3t",
         R"(messaging transport url "mqtt:***@h": expected mqtt://[user[:password]@]host[:port][?options])"},
        // An @ after the credentials' end: everything up to it is hidden.
        {"mqtt://ops:12/x@host", "12/x",
         R"(messaging transport url "mqtt://***@host": an MQTT url takes no path; the topic is the message destination)"},
        {"mqtt://ops:12/x@host?colour=blue", "12/x",
         R"(messaging transport url "mqtt://***@host?colour=blue": unknown option "colour"; known: qos, max_buffered, exit_flush_ms, spool, spool_fsync, spool_max_files, spool_max_bytes, keepalive)"},
        {"mqtt://ops:1883?pw=s3cr3t@h", "s3cr3t",
         R"(messaging transport url "mqtt://***@h": unknown option; known: qos, max_buffered, exit_flush_ms, spool, spool_fsync, spool_max_files, spool_max_bytes, keepalive)"},
        {"mqtt://ops:1883?qos=s3cr3t@h", "s3cr3t",
         R"(messaging transport url "mqtt://***@h": option qos is not a whole number)"},
        {"mqtt://ops:1883?keepalive=70000&spool=/s3cr3t@h", "s3cr3t",
         R"(messaging transport url "mqtt://***@h": option keepalive is more than 65535 seconds)"},
        {"mqtts://ops:1883?cafile=/nonexistent/s3cr3t@h", "s3cr3t",
         R"(messaging transport url "mqtts://***@h": option cafile cannot be read)"},
        {"file:/var/spool/ops:s3cr3t@h?fsync=maybe", "s3cr3t",
         R"(messaging transport url "file:***@h?fsync=maybe": option fsync="maybe" is not 0 or 1)"},
        // Unknown schemes, and no scheme at all.
        {"ftp://ops:s3cr3t@h", "s3cr3t",
         R"(messaging transport url "ftp://ops:***@h": unknown scheme "ftp"; known: memory, stdout, file, mqtt, mqtts, amqp, amqps)"},
        {"ftp://ops:s3/cr3t@h", "s3",
         R"(messaging transport url "ftp://***@h": the port is not a number from 1 to 65535)"},
        {"ops:s3cr3t@h", "s3cr3t",
         R"(messaging transport url "ops:***@h": unknown scheme "ops"; known: memory, stdout, file, mqtt, mqtts, amqp, amqps)"},
        {"/ops:s3cr3t@h", "s3cr3t",
         R"(messaging transport url "***@h": no scheme; expected for example "memory:" or "file:/var/spool/metrics")"},
        // Urls that do not parse show nothing before their last @.
        {"mqtt://ops:s3cr3t@host:99999", "s3cr3t",
         R"(messaging transport url "mqtt://***@host:99999": port "99999" is not a number from 1 to 65535)"},
        {"mqtt://ops:s3cr3t@h?qos", "s3cr3t",
         R"(messaging transport url "mqtt://***@h?qos": option "qos" is not name=value)"},
        {"mqtt://ops:s3cr3t%zz@h", "s3cr3t", R"(messaging transport url "mqtt://***@h": bad percent escape)"},
        // Well-formed urls keep their user.
        {"mqtts://ops:s3cr3t@127.0.0.1?cafile=/nonexistent/ca.crt", "s3cr3t",
         R"(messaging transport url "mqtts://ops:***@127.0.0.1?cafile=/nonexistent/ca.crt": option cafile="/nonexistent/ca.crt" cannot be read)"},
        {"mqtt://ops:s3%2Fcr%3Ft@127.0.0.1?qos=9", "s3",
         R"(messaging transport url "mqtt://ops:***@127.0.0.1?qos=9": option qos="9" is not 0, 1 or 2)"},
        {"memory://ops:s3cr3t@h", "s3cr3t", R"(messaging transport url "memory://ops:***@h": "memory:" takes nothing more)"},
    };
    messaging::UseTransport("memory:");
    for (const Case& c : cases) {
        try {
            messaging::UseTransport(c.url);
            ADD_FAILURE() << c.url << " was accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), c.error) << c.url;
            EXPECT_EQ(std::string(e.what()).find(c.password), std::string::npos) << c.url;
        }
    }
}

} // namespace
} // namespace qel
