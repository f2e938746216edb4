// The metric document: one metric as XML in the metrics store's transaction
// envelope, in a single line with no declaration.
#ifndef QEL_SENDING_METRICDOCUMENT_H
#define QEL_SENDING_METRICDOCUMENT_H

#include "recordfields.h"

#include <string>
#include <string_view>

namespace qel {

// Namespace of the store's transaction envelope.
inline constexpr std::u16string_view metricDocumentNamespace = u"http://statvault.qel/OPV";

// Renders a record's `fields` with `count` as its COUNT_VALUE. An empty
// date-time is filled from the local clock for this document only. The
// record must have passed validation.
std::u16string RenderMetricDocument(const CRecordFields& fields, double count);

// Empty when `contents` open with the envelope's start tag and end with its
// end tag, as every rendered document does; otherwise what is wrong with
// them, as a clause ("it is empty"). Files that fail this were cut short or
// were never written by this library.
std::string MetricDocumentDefect(std::u16string_view contents);

// The count as written: fixed notation with three decimals ("12.500"),
// whatever the process's locale.
std::u16string CountText(double count);

} // namespace qel

#endif
