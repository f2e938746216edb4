// Expected field values of a public metrics object, and a check of all of them.
#ifndef VXMETRICS_TESTS_METRIC_FIELDS_H
#define VXMETRICS_TESTS_METRIC_FIELDS_H

#include <qel/vxmetricsw.h>

#include <gtest/gtest.h>

#include <string>

namespace qel::testing {

// A plain copy of the values a CVXMetricsw's getters return, which stays as it was when the
// metrics object changes later. A field added here must also be added to ReadFields, operator==
// and ExpectFields, or it will go uncompared.
struct CMetricFields {
    CVXMetricsw::DomainType domain = CVXMetricsw::DOMAIN_NONE;
    std::u16string system;
    std::u16string instance;
    std::u16string context;
    std::u16string groupContact;
    std::u16string hostName;
    std::u16string worker;
    double countValue = 0.0;
    std::u16string dateTime;
    CVXMetricsw::TimeUnitType timeUnit = CVXMetricsw::TIME_UNIT_SECONDS;
};

// Reads through the public getters only, so a comparison covers what a caller of the library can
// see.
inline CMetricFields ReadFields(const CVXMetricsw& metrics)
{
    CMetricFields fields;
    fields.domain = metrics.GetDomain();
    fields.system = metrics.GetSystem();
    fields.instance = metrics.GetInstance();
    fields.context = metrics.GetContext();
    fields.groupContact = metrics.GetGroupContact();
    fields.hostName = metrics.GetHostName();
    fields.worker = metrics.GetWorker();
    fields.countValue = metrics.GetCountValue();
    fields.dateTime = metrics.GetDateTime();
    fields.timeUnit = metrics.GetTimeUnit();
    return fields;
}

// countValue is compared exactly: 0.1 + 0.2 does not equal 0.3 here, and a NaN makes two sets
// differ even when they are copies.
inline bool operator==(const CMetricFields& a, const CMetricFields& b)
{
    return a.domain == b.domain && a.system == b.system && a.instance == b.instance && a.context == b.context &&
           a.groupContact == b.groupContact && a.hostName == b.hostName && a.worker == b.worker &&
           a.countValue == b.countValue && a.dateTime == b.dateTime && a.timeUnit == b.timeUnit;
}

// Checks field by field instead of with operator==, so a failure names the field and shows both
// values. EXPECT_EQ does not stop the test, so one call reports every field that differs.
inline void ExpectFields(const CVXMetricsw& metrics, const CMetricFields& expected)
{
    const CMetricFields actual = ReadFields(metrics);
    EXPECT_EQ(actual.domain, expected.domain);
    EXPECT_EQ(actual.system, expected.system);
    EXPECT_EQ(actual.instance, expected.instance);
    EXPECT_EQ(actual.context, expected.context);
    EXPECT_EQ(actual.groupContact, expected.groupContact);
    EXPECT_EQ(actual.hostName, expected.hostName);
    EXPECT_EQ(actual.worker, expected.worker);
    EXPECT_EQ(actual.countValue, expected.countValue);
    EXPECT_EQ(actual.dateTime, expected.dateTime);
    EXPECT_EQ(actual.timeUnit, expected.timeUnit);
}

} // namespace qel::testing

#endif
