/*
 * Compares what a metrics object reports through its getters with the model of it, and stops the
 * run at the first difference. The pass runs inside Quietly, so an exception from a getter is a
 * violation too, while a mismatch traps and never reaches the handlers there. Data pairs and the
 * mark are not compared.
 */
#include "getter_checks.h"

#include "failure.h"
#include "metric_rules.h"
#include "work_timing.h"

#include <cmath>
#include <cstring>
#include <string>

namespace qel::fuzzing {
namespace {

// The texts are compared as UTF-16, before any conversion, so a lone surrogate differs from U+FFFD
// here even though both print as U+FFFD.
void CheckText(const char* getter, const std::u16string& got, const std::u16string& wanted)
{
    REQUIRE(SameText(got, wanted), std::string(getter) + " gives " + Quoted(Utf8(got)) + ", expected " +
                               Quoted(Utf8(wanted)) + " (" + std::to_string(got.size()) + " vs " +
                               std::to_string(wanted.size()) + " units)");
}

} // namespace

void CheckGetters(const CVXMetricsw& object, const CMetricModel& model)
{
    Quietly("a getter", [&] {
        const CWorkTimer timer(EWork::getterOracle);
        REQUIRE(object.IsUsingExceptions() == model.useExceptions, "IsUsingExceptions differs");
        REQUIRE(static_cast<std::int32_t>(object.GetDomain()) == model.domain,
                "GetDomain gives " + std::to_string(object.GetDomain()) + ", expected " +
                    std::to_string(model.domain));
        CheckText("GetSystem", object.GetSystem(), model.system);
        CheckText("GetInstance", object.GetInstance(), model.instance);
        CheckText("GetContext", object.GetContext(), model.context);
        CheckText("GetDateTime", object.GetDateTime(), model.dateTime);
        CheckText("GetGroupContact", object.GetGroupContact(), model.groupContact);
        CheckText("GetHostName", object.GetHostName(), model.hostName);
        CheckText("GetWorker", object.GetWorker(), model.worker);
        const double count = object.GetCountValue();
        // A NaN matches a NaN of any sign or payload. Other values must agree bit for bit, so 0.0
        // fails where the model holds -0.0.
        REQUIRE((std::isnan(count) && std::isnan(model.countValue)) ||
                    std::memcmp(&count, &model.countValue, sizeof count) == 0,
                "GetCountValue gives " + CountText(count) + ", expected " + CountText(model.countValue));
        REQUIRE(static_cast<std::int32_t>(object.GetTimeUnit()) == model.timeUnit,
                "GetTimeUnit gives " + std::to_string(object.GetTimeUnit()));
    });
}

} // namespace qel::fuzzing
