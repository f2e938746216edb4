// The metrics waiting in a spool, for vxmetrics-spool show: the old layout's
// files in new/ (from before the log; the relay imports them), then the
// log's records after their checkpoints, segment by segment in the order
// they were opened; each read where it is and written as a table or as JSON
// lines. A file or record that cannot be read as a metric document, and a
// damaged stretch of a segment, is kept with the reason.
#ifndef QEL_TOOLS_WAITINGMETRICS_H
#define QEL_TOOLS_WAITINGMETRICS_H

#include "messaging/spool/filespool.h"

#include <qel/metricreader.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace qel::tools {

struct CWaitingMetric {
    messaging::CSpoolEntry entry; // in the log: the name is "log/<stem>.seg"
    bool inLog = false;
    std::uint64_t offset = 0; // in the log: where its record starts
    std::string id;           // the record's id; an old file's is its name
    std::optional<MetricDocumentFields> fields; // when it could be read
    std::u16string replyAddress;
    std::string problem; // why it could not be read
};

// Calls `visit` with up to `limit` waiting metrics, oldest first, and
// returns how many more are waiting (the log's counted by hopping from
// header to header). A file claimed or removed since the spool was listed
// is left out. Moves nothing.
std::size_t VisitWaitingMetrics(messaging::CFileSpool& spool, std::size_t limit,
                                const std::function<void(const CWaitingMetric&)>& visit);

// One JSON object, on one line.
std::string MetricJsonLine(const CWaitingMetric& metric);

// Collects metrics and writes them as one table.
class CMetricTable {
public:
    void Add(const CWaitingMetric& metric);
    void Write(std::ostream& out) const;

private:
    std::vector<CWaitingMetric> metrics;
};

} // namespace qel::tools

#endif
