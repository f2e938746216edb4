// The metric record: the state of one measurement, the limits on its fields
// and the check that it is complete enough to send. Each public metrics object
// owns one and reaches it through the virtual operations below, whose order is
// fixed; sending reads the record's fields and knows nothing else of it.
#ifndef QEL_RECORD_VXMETRICSWIMPL_H
#define QEL_RECORD_VXMETRICSWIMPL_H

#include "recordfields.h"

#include <qel/vxmetricsw.h>

#include <string>

namespace qel {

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
    // A copy sends the way the original does.
    CVXMetricswImpl(const CVXMetricswImpl& other);
    // All or nothing: if copying runs out of memory the target is unchanged.
    // The target keeps its own way of sending.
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

    // The exception AssertValid throws, described instead of thrown: its
    // source (nullptr when the record is valid) and its message.
    struct CDefect {
        const char16_t* source = nullptr;
        std::u16string message;
    };
    CDefect FindDefect() const;

    // Whether Mark() was called: GetElapsedTime() throws until it is.
    bool IsMarked() const;

    // SendMetricsValue() and SendMetricsTime() for a caller that absorbs
    // failures: where those throw CVXExceptionw for an invalid record, or for
    // a time before Mark(), these return the exception's message instead (as
    // GetMessage() would give it); empty when the document was handed over.
    // Later failures (the count, the hand-over) still throw as there.
    std::u16string SendMetricsValueOrDefect() const;
    std::u16string SendMetricsTimeOrDefect() const;

    // Validates, then hands the fields to the sender with `count` as their
    // value. Throws std::logic_error when no sender was given.
    void SendMetricsHelper(double count) const;

    // Where sends go; the public object gives every record it makes the
    // sending layer's function.
    void SetSender(RecordSendFunction send) { sender = send; }

    // Read-only view for sending, without copying any text.
    const CRecordFields& GetFields() const { return fields; }
    const DataPairs& GetDataPairs() const { return fields.dataPairs; }

private:
    std::u16string SendOrDefect(double count) const;
    // Hands a record already found valid to the sender.
    void HandToSender(double count) const;

    CRecordFields fields;
    // How many pairs have a key that cannot be sent: kept as pairs come and
    // go, so that a send looks at the keys only when one of them is wrong.
    std::size_t unsendableKeys = 0;
    RecordSendFunction sender = nullptr;
};

} // namespace qel

#endif
