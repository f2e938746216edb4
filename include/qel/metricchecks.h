// What the library would refuse, asked before a send or a relay: for tools
// that take a metric's parts from outside (a command line, a file) or move
// documents the library wrote, and want to say what is wrong before handing
// them on.
#ifndef QEL_METRICCHECKS_H
#define QEL_METRICCHECKS_H

#include <qel/vxmetrics_export.h>

#include <string>
#include <string_view>

namespace qel {

// Why a data pair added under `key` would make a send fail, in the words the
// send's error message uses; empty when it would be sent. The key is taken
// as CVXMetricsw::AddDataPair stores it (its first 50 UTF-16 units): it must
// be an XML element name and must not name an element the document already
// writes for the metric (DOMAIN, SYSTEM, ...).
VXMETRICS_API std::u16string DataPairKeyProblem(const std::u16string& key);

// Empty when `contents` open with the metric document's envelope start tag
// and end with its end tag, as every document this library writes does;
// otherwise what is wrong with them, as a clause in English ("it is empty",
// "it is cut short: ..."). A document that fails this was cut short or was
// never written by this library. It reads no further: ReadMetricDocument
// (metricreader.h) checks the whole document.
VXMETRICS_API std::string MetricDocumentProblem(std::u16string_view contents);

} // namespace qel

#endif
