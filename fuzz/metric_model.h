// The fuzzer's model of what one metrics object must hold (constructor texts
// whole, setter texts cut to their limits, data pairs keyed and cut as
// documented), and whether a send of it must succeed.
#ifndef VXMETRICS_FUZZ_METRIC_MODEL_H
#define VXMETRICS_FUZZ_METRIC_MODEL_H

#include "input_decoding.h"

#include <qel/vxmetricsw.h>

#include <cstdint>
#include <map>
#include <string>

namespace qel::fuzzing {

struct CMetricModel {
    bool useExceptions = false;
    std::int32_t domain = 0;
    std::u16string system;
    std::u16string instance;
    std::u16string context;
    std::u16string dateTime;
    std::u16string groupContact;
    std::u16string hostName;
    std::u16string worker;
    double countValue = 0.0;
    std::int32_t timeUnit = CVXMetricsw::TIME_UNIT_SECONDS;
    bool marked = false;
    std::map<std::u16string, std::u16string> dataPairs; // ordered by code unit

    void AddDataPair(const std::u16string& key, const std::u16string& value);
    void RemoveDataPair(const std::u16string& key);
};

// Makes `model` that of an object made from `arguments`: texts whole, the
// date-time as given (`dateTime`), host name and worker only if taken; the
// rest as a new object has it. The texts go into the room `model` has.
void SetModel(CMetricModel& model, const CMetricArguments& arguments, const std::u16string& dateTime,
              bool withHostAndWorker);

// That of a new object that takes only the policy.
void SetEmptyModel(CMetricModel& model, bool useExceptions);

// Whether the metric is complete, holds only texts XML can carry and keys
// that work as element names of their own, and has a count the store takes.
bool IsSendable(const CMetricModel& metric, bool sendsElapsedTime);

} // namespace qel::fuzzing

#endif
