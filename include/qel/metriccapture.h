// For an application's own tests: what the code under test sends, read back
// as fields, without a broker or a spool.
//
//   qel::CMetricCapture capture; // memory: in use from here
//   ... code under test sends metrics ...
//   EXPECT_EQ(capture.TakeSent().at(0).system, u"orders");
//   // at the end of the scope, the transport in use before is back
#ifndef QEL_METRICCAPTURE_H
#define QEL_METRICCAPTURE_H

#include <qel/messaging.h>
#include <qel/metricreader.h>
#include <qel/transportscope.h>

#include <string>
#include <vector>

namespace qel {

// Puts the memory transport in use while it lives and then the transport that
// was in use before it, as qel::messaging::CTransportScope does. What the
// memory transport held before is dropped when it starts, so that TakeSent()
// returns only what was sent while it lived. One at a time in a process;
// the sends may come from any thread.
class CMetricCapture {
public:
    explicit CMetricCapture(const std::string& url = "memory:") : scope(url) { messaging::TakeSentMessages(); }

    // Every metric sent since the last take (or the start), oldest first,
    // read back with ReadMetricDocument (which throws std::invalid_argument
    // for a message that is not a metric document).
    std::vector<MetricDocumentFields> TakeSent()
    {
        std::vector<MetricDocumentFields> metrics;
        for (const messaging::SentMessage& message : messaging::TakeSentMessages()) {
            metrics.push_back(ReadMetricDocument(message.contents));
        }
        return metrics;
    }

private:
    messaging::CTransportScope scope;
};

} // namespace qel

#endif
