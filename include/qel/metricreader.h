// Reading a metric document back into its fields: for an application's own
// tests, which read what qel::messaging::TakeSentMessages() captured, and for
// tools that look at what waits in a spool.
#ifndef QEL_METRICREADER_H
#define QEL_METRICREADER_H

#include <qel/vxmetrics_export.h>

#include <string>
#include <utility>
#include <vector>

namespace qel {

// The texts of one metric, as the document holds them (references decoded).
struct MetricDocumentFields {
    std::u16string domain; // the catalogue name, "DATABASE"
    std::u16string system;
    std::u16string instance;
    std::u16string context;
    std::u16string dateTime;
    std::u16string groupContact;
    std::u16string countValue; // as written: fixed notation with three decimals, "12.500"
    std::u16string hostName;   // empty when the document has none
    std::u16string worker;     // empty when the document has none
    std::vector<std::pair<std::u16string, std::u16string>> dataPairs; // key, value; in document order
};

// Reads a document exactly as this library writes it: the store's envelope,
// the fixed elements in their fixed order, HOSTNAME and WORKER when present,
// then the data pairs; texts with &amp; &lt; &gt; &quot; &apos; &#10; and
// &#13; as their only references. Throws std::invalid_argument for anything
// else, saying what is wrong and at which offset (in UTF-16 units).
VXMETRICS_API MetricDocumentFields ReadMetricDocument(const std::u16string& contents);

} // namespace qel

#endif
