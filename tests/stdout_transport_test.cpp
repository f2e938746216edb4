/*
 * Sends metrics through the transport made from "stdout:" while file descriptor 1 points at a
 * temporary file, then checks the bytes that arrived there. The swap is made at descriptor level,
 * so it catches output whether it goes through stdio or straight to the descriptor. A second test
 * checks that text after the colon is refused.
 */
#include "support/capturing_transport.h"

#include <qel/messaging.h>
#include <qel/vxmetricsw.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

namespace qel {
namespace {

// Runs `write` with standard output sent to a file, and returns what it wrote.
template <typename Write>
std::string CapturedStdout(Write&& write)
{
    // Text buffered earlier must go to the real output before the swap, and what write() leaves
    // buffered must reach the file before the swap back.
    std::fflush(stdout);
    char path[] = "/tmp/vxmetrics-stdout-XXXXXX";
    const int file = mkstemp(path);
    const int saved = dup(STDOUT_FILENO);
    dup2(file, STDOUT_FILENO);
    write();
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(file);
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(path);
    return text;
}

TEST(StdoutTransport, WritesEachDocumentAsOneUtf8Line)
{
    testing::CTransportScope scope(messaging::MakeTransport("stdout:"));
    const std::string written = CapturedStdout([] {
        CVXMetricsw metric(CVXMetricsw::DOMAIN_NT, u"caf\u00E9", u"i", u"c", u"g", 1.0, false);
        EXPECT_TRUE(metric.SendMetricsValue().succeeded);
        metric.SetInstance(u"second");
        EXPECT_TRUE(metric.SendMetricsValue().succeeded);
    });
    const std::size_t firstEnd = written.find('\n');
    ASSERT_NE(firstEnd, std::string::npos);
    EXPECT_EQ(written.rfind("<opv:Operations ", 0), 0u);
    EXPECT_NE(written.find("<SYSTEM>caf\xC3\xA9</SYSTEM>"), std::string::npos);
    EXPECT_NE(written.find("<INSTANCE>second</INSTANCE>", firstEnd), std::string::npos);
    EXPECT_EQ(written.back(), '\n');
    // The second newline is also the last character, so two sends gave exactly two lines and no
    // document holds a newline of its own.
    EXPECT_EQ(written.find('\n', firstEnd + 1), written.size() - 1);
}

TEST(StdoutTransport, TakesNoOptions)
{
    EXPECT_THROW(messaging::MakeTransport("stdout:x"), std::invalid_argument);
    EXPECT_THROW(messaging::MakeTransport("stdout:?a=b"), std::invalid_argument);
}

} // namespace
} // namespace qel
