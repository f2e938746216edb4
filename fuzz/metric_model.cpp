/*
 * Keeps the expected state of a metrics object in step with the operations on it, and predicts
 * from that state whether a send succeeds. SetModel and SetEmptyModel start a state, the data pair
 * methods change it, and IsSendable only reads it.
 */
#include "metric_model.h"

#include "metric_rules.h"
#include "xml_oracle.h"

#include <cmath>

namespace qel::fuzzing {

void CMetricModel::AddDataPair(const std::u16string& key, const std::u16string& value)
{
    // The key is cut first because the cut key decides which value limit applies. Keys that agree
    // after the cut share one entry, and the later value replaces the earlier.
    const std::u16string storedKey = Cut(key, maxKeyLength);
    dataPairs[storedKey] = Cut(value, IsAttributeKey(storedKey) ? maxAttributeValueLength : maxValueLength);
}

void CMetricModel::RemoveDataPair(const std::u16string& key) { dataPairs.erase(Cut(key, maxKeyLength)); }

void SetEmptyModel(CMetricModel& model, bool useExceptions)
{
    model.useExceptions = useExceptions;
    model.domain = 0;
    model.system.clear();
    model.instance.clear();
    model.context.clear();
    model.dateTime.clear();
    model.groupContact.clear();
    model.hostName.clear();
    model.worker.clear();
    model.countValue = 0.0;
    model.timeUnit = CVXMetricsw::TIME_UNIT_SECONDS;
    model.marked = false;
    model.dataPairs.clear();
}

void SetModel(CMetricModel& model, const CMetricArguments& arguments, const std::u16string& dateTime,
              bool withHostAndWorker)
{
    // The reset must come first, since it clears what is set below and leaves host name and worker
    // empty when they are not taken. For the same reason `dateTime` must not refer to the model's
    // own text.
    SetEmptyModel(model, arguments.useExceptions);
    model.domain = arguments.domain;
    model.system = arguments.system;
    model.instance = arguments.instance;
    model.context = arguments.context;
    model.groupContact = arguments.groupContact;
    model.dateTime = dateTime;
    model.countValue = arguments.countValue;
    if (withHostAndWorker) {
        model.hostName = arguments.hostName;
        model.worker = arguments.worker;
    }
}

bool IsSendable(const CMetricModel& metric, bool sendsElapsedTime)
{
    if (!IsCatalogueValue(metric.domain) || metric.system.empty() || metric.instance.empty() ||
        metric.context.empty() || metric.groupContact.empty()) {
        return false;
    }
    for (const std::u16string* text : {&metric.system, &metric.instance, &metric.context, &metric.dateTime,
                                       &metric.groupContact, &metric.hostName, &metric.worker}) {
        if (!IsXmlText(*text)) {
            return false;
        }
    }
    for (const auto& [key, value] : metric.dataPairs) {
        if (!IsElementName(key) || IsMetricElementName(key) || !IsXmlText(value)) {
            return false;
        }
    }
    // An elapsed-time send needs the mark and ignores the count. Otherwise the rounded text
    // decides: 999999999.9996 is below 1e9 but prints as 1000000000.000, ten digits, and is
    // refused.
    if (sendsElapsedTime) {
        return metric.marked;
    }
    // From 1e15 on a count has sixteen digits or more before the point, more
    // than the store takes; those are not written out (the largest take
    // three hundred digits).
    return std::isfinite(metric.countValue) && std::fabs(metric.countValue) < 1e15 &&
           IsStorableCount(CountText(metric.countValue));
}

} // namespace qel::fuzzing
