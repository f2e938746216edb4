// The metric record: the state of one measurement, the limits on its fields
// and the check that it is complete enough to send. Each public metrics object
// owns one and reaches it through the virtual operations below, whose order is
// fixed.
#ifndef QEL_RECORD_VXMETRICSWIMPL_H
#define QEL_RECORD_VXMETRICSWIMPL_H

#include "messaging/qbuslitew.h"

#include <qel/vxmetricsw.h>

#include <cstdint>
#include <map>
#include <string>

namespace qel {

// The copyable state of a record, in the order the metric document uses it.
struct CRecordFields {
    using DataPairs = std::map<std::u16string, std::u16string>;

    CVXMetricsw::DomainType domain = CVXMetricsw::DOMAIN_NONE;
    std::u16string system;
    std::u16string instance;
    std::u16string context;
    std::u16string dateTime;
    std::u16string groupContact;
    std::u16string hostName;
    std::u16string worker;
    double countValue = 0.0;
    CVXMetricsw::TimeUnitType timeUnit = CVXMetricsw::TIME_UNIT_SECONDS;
    std::int64_t markTime = -1; // -1 until Mark()
    DataPairs dataPairs;        // extra elements, in key order
};

class CVXMetricswImpl {
public:
    using DomainType = CVXMetricsw::DomainType;
    using TimeUnitType = CVXMetricsw::TimeUnitType;
    using DataPairs = CRecordFields::DataPairs;

    // Longest texts the setters store, in UTF-16 code units.
    static constexpr std::size_t maxSystemLength = 255;
    static constexpr std::size_t maxInstanceLength = 255;
    static constexpr std::size_t maxContextLength = 255;
    static constexpr std::size_t maxGroupContactLength = 50;
    static constexpr std::size_t maxHostNameLength = 50;
    static constexpr std::size_t maxWorkerLength = 30;

    CVXMetricswImpl();
    // Stores every value unchanged: the setter limits do not apply here.
    CVXMetricswImpl(DomainType domain, const std::u16string& system, const std::u16string& instance,
                    const std::u16string& context, const std::u16string& dateTime, double countValue,
                    const std::u16string& groupContact, const std::u16string& hostName,
                    const std::u16string& worker);
    // A copy has a messaging client of its own.
    CVXMetricswImpl(const CVXMetricswImpl& other);
    // All or nothing: if copying runs out of memory the target is unchanged.
    // The target keeps its own messaging client.
    CVXMetricswImpl& operator=(const CVXMetricswImpl& other);

    virtual ~CVXMetricswImpl();

    virtual std::u16string GetContext() const;
    virtual double GetCountValue() const;
    virtual std::u16string GetDateTime() const;
    virtual DomainType GetDomain() const;
    virtual std::u16string GetGroupContact() const;
    virtual std::u16string GetHostName() const;
    virtual std::u16string GetInstance() const;
    virtual std::u16string GetSystem() const;
    virtual TimeUnitType GetTimeUnit() const;
    virtual std::u16string GetWorker() const;
    virtual void SetDomain(DomainType domain);
    virtual void SetSystem(const std::u16string& system);
    virtual void SetInstance(const std::u16string& instance);
    virtual void SetContext(const std::u16string& context);
    virtual void SetDateTime(const std::u16string& dateTime);
    virtual void SetGroupContact(const std::u16string& groupContact);
    virtual void SetCountValue(double countValue);
    virtual void SetHostName(const std::u16string& hostName);
    virtual void SetWorker(const std::u16string& worker);
    virtual void SetTimeUnit(TimeUnitType timeUnit);
    virtual void AddDataPair(const std::u16string& key, const std::u16string& value);
    virtual void RemoveDataPair(const std::u16string& key);
    virtual void RemoveAllDataPairs();
    virtual void Mark();
    virtual double GetElapsedTime() const;
    virtual void SendMetricsTime() const;
    virtual void SendMetricsValue() const;

    // Throws CVXExceptionw naming the first missing field, checked in the
    // order domain, system, instance, context, group contact.
    void AssertValid() const;

    // Validates, renders and hands over one metric with `count` as its value.
    void SendMetricsHelper(double count) const;

    // Read-only view for rendering, without copying any text.
    const CRecordFields& GetFields() const { return fields; }
    const DataPairs& GetDataPairs() const { return fields.dataPairs; }

private:
    CRecordFields fields;
    // Declared last, so it is released first.
    CQBUSLitew messagingClient;
};

} // namespace qel

#endif
