// What a process maps of the broker libraries, read from /proc/self/maps:
// nothing while it sends only to file: or memory:, and a broker url's module
// (with its client library) once a url names it. Each case runs in a process
// of its own, linked with the shared library as an application is.
#include <qel/messaging.h>
#include <qel/vxmetricsw.h>

#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace qel {
namespace {

// The file names the process maps, one a line.
std::string MappedFiles()
{
    std::ifstream maps("/proc/self/maps");
    std::ostringstream text;
    text << maps.rdbuf();
    return text.str();
}

bool Maps(const std::string& maps, const std::string& library) { return maps.find(library) != std::string::npos; }

// Each broker library, and the modules that bring them.
const std::vector<std::string> brokerLibraries = {"libmosquitto.so", "librabbitmq.so", "libssl.so", "libcrypto.so",
                                                  "libvxmetrics-mqtt.so.1", "libvxmetrics-amqp.so.1"};

void SendOne()
{
    const SendMetricsResultw result =
        CVXMetricsw::SendMetrics(CVXMetricsw::DOMAIN_UPTIME, u"web", u"w1", u"up", u"ops", 1.0, false);
    ASSERT_TRUE(result.succeeded);
    ASSERT_TRUE(messaging::Flush(std::chrono::seconds(5)));
}

TEST(ModuleLoading, FileAndMemorySendsMapNoBrokerLibrary)
{
    const testing::CTempFolder spool;
    for (const std::string& url : {"file:" + spool.path, std::string("memory:")}) {
        SCOPED_TRACE(url);
        messaging::UseTransport(url);
        SendOne();
        const std::string maps = MappedFiles();
        ASSERT_TRUE(Maps(maps, "libvxmetrics.so.1")) << maps;
        for (const std::string& library : brokerLibraries) {
            EXPECT_FALSE(Maps(maps, library)) << library << " is mapped:\n" << maps;
        }
    }
}

TEST(ModuleLoading, BrokerUrlLoadsItsModuleBesideTheLibrary)
{
    const testing::CTempFolder spool;
    struct CCase {
        std::string url;
        std::string module;
        std::string client;
        std::string otherModule;
    };
    const std::vector<CCase> cases = {
        {"mqtt://127.0.0.1:1", "libvxmetrics-mqtt.so.1", "libmosquitto.so", "libvxmetrics-amqp.so.1"},
        {"amqp://127.0.0.1:1", "libvxmetrics-amqp.so.1", "librabbitmq.so", ""},
    };
    for (const CCase& broker : cases) {
        SCOPED_TRACE(broker.url);
        // Made, not connected: nothing is sent.
        messaging::UseTransport(broker.url + "?exit_flush_ms=0&spool=" + spool.path);
        const std::string maps = MappedFiles();
        EXPECT_TRUE(Maps(maps, broker.client)) << maps;
        if (!broker.otherModule.empty()) {
            EXPECT_FALSE(Maps(maps, broker.otherModule)) << maps;
        }
        // From the folder that holds libvxmetrics.so.1.
        const std::size_t library = maps.find("/libvxmetrics.so.1");
        ASSERT_NE(library, std::string::npos) << maps;
        const std::size_t lineStart = maps.rfind(' ', library) + 1;
        const std::string folder = maps.substr(lineStart, library - lineStart);
        EXPECT_TRUE(Maps(maps, folder + "/" + broker.module)) << folder << "\n" << maps;
    }
    messaging::UseTransport("memory:");
}

} // namespace
} // namespace qel
