// One line of vxmetrics-send --batch: a metric as a JSON object with the
// members vxmetrics-spool show --json prints.
#ifndef QEL_TOOLS_BATCHLINE_H
#define QEL_TOOLS_BATCHLINE_H

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qel::tools {

// The texts of the line, UTF-8; empty where the line has no such member.
struct CBatchMetric {
    std::string domain; // a name, or a number as written
    std::string system;
    std::string instance;
    std::string context;
    std::string groupContact;
    std::string hostName;
    std::string worker;
    std::string dateTime;
    std::string count; // a string or a number as written
    bool hasCount = false;
    std::vector<std::pair<std::string, std::string>> dataPairs; // in line order
};

// Reads one line: "domain" (a string or a number), "system", "instance",
// "context", "groupContact", "hostName", "worker", "dateTime" (strings),
// "count" (a number, or a string as show prints it) and "dataPairs" (an
// object of strings). What show prints besides ("destination", "file",
// "offset", "id", "replyAddress") is taken and left alone. Throws
// std::invalid_argument for anything else, saying what: text that is not
// one JSON object, an unknown member, a member of the wrong kind, a line
// that show printed for a metric it could not read ("error").
CBatchMetric ReadBatchLine(std::string_view line);

} // namespace qel::tools

#endif
