// The checks of a handed-over document, each made once per distinct case.
#ifndef VXMETRICS_FUZZ_DOCUMENT_CHECKS_H
#define VXMETRICS_FUZZ_DOCUMENT_CHECKS_H

#include "metric_model.h"

#include <string>

namespace qel::fuzzing {

// Checks a handed-over document: what depends on the document alone once per
// distinct document, its reading against the metric once per distinct pair.
void CheckDocument(const std::u16string& document, const CMetricModel& expected, bool sendsElapsedTime);

} // namespace qel::fuzzing

#endif
