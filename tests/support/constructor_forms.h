// Every constructor form of the public metrics object, each given distinct
// values so that a parameter-order slip shows as a wrong field.
#ifndef VXMETRICS_TESTS_CONSTRUCTOR_FORMS_H
#define VXMETRICS_TESTS_CONSTRUCTOR_FORMS_H

#include "support/metric_fields.h"

#include <functional>
#include <vector>

namespace qel::testing {

// One constructor call with the fields it should give. The object lives only while use runs, so
// use must not keep a reference to it.
struct CConstructorForm {
    const char* name;
    // Constructs the object in place and hands it to `use`.
    std::function<void(bool useExceptions, const std::function<void(CVXMetricsw&)>& use)> construct;
    CMetricFields expected;
};

inline const std::u16string formDateTimeText = u"11/22/2033 01:02:03:040";
// The last argument counts hundredths of a second: 99 becomes 990 in the text below. The date
// differs from the one in formDateTimeText, so a form that takes the wrong one shows.
inline const CVXDateTimew formDateTime(2005, 12, 31, 23, 59, 59, 99);
inline const std::u16string formDateTimeValueText = u"12/31/2005 23:59:59:990";

inline std::vector<CConstructorForm> ConstructorForms()
{
    using M = CVXMetricsw;
    const M::DomainType d = M::DOMAIN_DATABASE;
    const std::u16string sys = u"sys", inst = u"inst", ctx = u"ctx", grp = u"grp", host = u"host", wkr = u"wkr";
    const double value = 12.5;

    // Holds what forms 2 to 9 have in common; form 1 expects a default CMetricFields instead.
    CMetricFields base;
    base.domain = d;
    base.system = sys;
    base.instance = inst;
    base.context = ctx;
    base.groupContact = grp;
    base.countValue = value;
    // Starts from a copy of base and adds only what a form sets. It captures by reference, which
    // is fine because it is called only while the list is built.
    const auto with = [&](std::u16string dateTime, bool hostAndWorker) {
        CMetricFields fields = base;
        fields.dateTime = std::move(dateTime);
        if (hostAndWorker) {
            fields.hostName = host;
            fields.worker = wkr;
        }
        return fields;
    };

    // These lambdas outlive this function, so they copy the values they use. Forms 8 and 9 take
    // the date-time and the value before group, host and worker, yet expect the same fields as 6
    // and 7. Forms 2 and 5 pass no date-time and expect an empty one.
    return {
        {"1 default", [](bool e, const auto& use) { M m(e); use(m); }, CMetricFields{}},
        {"2", [=](bool e, const auto& use) { M m(d, sys, inst, ctx, grp, value, e); use(m); }, with(u"", false)},
        {"3 text date-time",
         [=](bool e, const auto& use) { M m(d, sys, inst, ctx, grp, value, formDateTimeText, e); use(m); },
         with(formDateTimeText, false)},
        {"4 date-time value",
         [=](bool e, const auto& use) { M m(d, sys, inst, ctx, grp, value, formDateTime, e); use(m); },
         with(formDateTimeValueText, false)},
        {"5", [=](bool e, const auto& use) { M m(d, sys, inst, ctx, grp, host, wkr, value, e); use(m); },
         with(u"", true)},
        {"6 text date-time",
         [=](bool e, const auto& use) { M m(d, sys, inst, ctx, grp, host, wkr, value, formDateTimeText, e); use(m); },
         with(formDateTimeText, true)},
        {"7 date-time value",
         [=](bool e, const auto& use) { M m(d, sys, inst, ctx, grp, host, wkr, value, formDateTime, e); use(m); },
         with(formDateTimeValueText, true)},
        {"8 date-time first",
         [=](bool e, const auto& use) { M m(d, sys, inst, ctx, formDateTimeText, value, grp, host, wkr, e); use(m); },
         with(formDateTimeText, true)},
        {"9 date-time value first",
         [=](bool e, const auto& use) { M m(d, sys, inst, ctx, formDateTime, value, grp, host, wkr, e); use(m); },
         with(formDateTimeValueText, true)},
    };
}

} // namespace qel::testing

#endif
