// What the tests of the command-line tools share: the tools' paths, a metric
// to send, metrics sent into a spool, and the bodies of the files a spool
// folder holds.
#ifndef VXMETRICS_TESTS_TOOL_COMMANDS_H
#define VXMETRICS_TESTS_TOOL_COMMANDS_H

#include "support/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace qel::testing {

inline const std::string sendTool = VXMETRICS_SEND_PATH;
inline const std::string relayTool = VXMETRICS_RELAY_PATH;
inline const std::string spoolTool = VXMETRICS_SPOOL_PATH;
inline const std::filesystem::path metricsFolder = "QEL/MFG/BACKEND/METRICS/MSG";

// vxmetrics-send with a complete metric, and `extra` after it.
inline std::vector<std::string> SendArguments(std::vector<std::string> extra)
{
    std::vector<std::string> arguments = {sendTool,    "--domain",  "DATABASE", "--system",        "orders",
                                          "--instance", "db1",      "--context", "rows", "--group-contact", "dba"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return arguments;
}

// Stores `count` metrics in the spool at `spool` with vxmetrics-send, the
// i-th with the count value i, so that no two documents are alike. A send
// that fails is a fatal failure of the test (ASSERT_NO_FATAL_FAILURE stops
// the test at it).
inline void SendInto(const std::string& spool, int count)
{
    for (int i = 0; i < count; ++i) {
        const CProcessResult result =
            RunProcess(SendArguments({"--value", std::to_string(i), "--transport", "file:" + spool}));
        ASSERT_EQ(result.status, 0) << result.err;
    }
}

inline std::string ReadFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The contents of every file in `folder`, sorted.
inline std::vector<std::string> Bodies(const std::filesystem::path& folder)
{
    std::vector<std::string> bodies;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        bodies.push_back(ReadFile(entry.path()));
    }
    std::sort(bodies.begin(), bodies.end());
    return bodies;
}

} // namespace qel::testing

#endif
