// The checks made with the library's own reader of metric documents.
#ifndef VXMETRICS_FUZZ_READER_ORACLE_H
#define VXMETRICS_FUZZ_READER_ORACLE_H

#include "metric_model.h"

#include <string>

namespace qel::fuzzing {

// The reader refuses a document cut short, saying where it ends.
void RequireCutsRefused(const std::u16string& document);

// Reads the document back and compares it with the metric the model says was
// sent; `clockText` is the date-time the clock gave, for a metric without one.
void RequireReadsBackAs(const std::u16string& document, const CMetricModel& expected, bool sendsElapsedTime,
                        const std::u16string& clockText);

} // namespace qel::fuzzing

#endif
