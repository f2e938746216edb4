// Every getter of a metrics object against the model of what it must hold.
#ifndef VXMETRICS_FUZZ_GETTER_CHECKS_H
#define VXMETRICS_FUZZ_GETTER_CHECKS_H

#include "metric_model.h"

#include <qel/vxmetricsw.h>

namespace qel::fuzzing {

void CheckGetters(const CVXMetricsw& object, const CMetricModel& model);

} // namespace qel::fuzzing

#endif
