// The public checks, made by the same rules the record and the document
// apply when a metric is sent.
#include <qel/metricchecks.h>

#include "datapairs.h"
#include "metricdocument.h"

namespace qel {

std::u16string DataPairKeyProblem(const std::u16string& key) { return DataPairKeyDefect(NormalisedKey(key)); }

std::string MetricDocumentProblem(std::u16string_view contents) { return MetricDocumentDefect(contents); }

} // namespace qel
