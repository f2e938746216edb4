// vxmetrics: report one operational metric to the central metrics store.
//
// Fill a CVXMetricsw (domain, system, instance, context, group contact, count
// value, optional host name, worker, date-time and extra data pairs), then call
// SendMetricsValue() or, after Mark(), SendMetricsTime(). The metric is checked,
// rendered as an XML document and handed to the messaging layer for delivery.
//
// Error policy, chosen per object (`useExceptions`):
//  - true:  every failure reaches the caller as the exception that caused it
//           (qel::CVXExceptionw for the library's own checks).
//  - false: failures are absorbed. Getters return their defaults (empty text,
//           0.0, domain 0, time unit 2), setters do nothing, and the sends
//           return a SendMetricsResultw with `succeeded` false and the reason.
// An object whose record could not be created (out of memory under the
// absorbing policy) is invalid for life: it answers every call with the
// defaults and its sends return (false, "Invalid Object").
//
// An object is used by one thread at a time; distinct objects are independent.
#ifndef QEL_VXMETRICSW_H
#define QEL_VXMETRICSW_H

#include <qel/vxdatetimew.h>
#include <qel/vxexceptionw.h>
#include <qel/vxmetrics_export.h>

#include <cstdint>
#include <string>
#include <type_traits>

namespace qel {

class CVXMetricswImpl;

// The outcome of a send: whether the metric was handed over and, if not, why.
class VXMETRICS_API SendMetricsResultw {
public:
    SendMetricsResultw(); // succeeded, empty text
    SendMetricsResultw(bool succeeded, std::u16string errorMessage);
    SendMetricsResultw(const SendMetricsResultw& other);
    SendMetricsResultw& operator=(const SendMetricsResultw& other);
    ~SendMetricsResultw();

    bool succeeded;
    std::u16string errorMessage; // empty on success
};

class VXMETRICS_API CVXMetricsw {
    // True when the last of `Args` is a pointer (a string literal among them).
    template <typename... Args>
    static constexpr bool LastIsPointer()
    {
        bool last = false;
        ((last = std::is_pointer_v<std::decay_t<Args>>), ...);
        return last;
    }

public:
    // The domain catalogue. 0 means no domain; its name is not defined.
    enum DomainType : std::int32_t {
        DOMAIN_NONE = 0,
        DOMAIN_BACKEND = 1,
        DOMAIN_CPAT = 2,
        DOMAIN_DATABASE = 3,
        DOMAIN_FACILITIES = 4,
        DOMAIN_FRONTEND = 5,
        DOMAIN_VESK = 6,
        DOMAIN_ZOB = 7,
        DOMAIN_ZOC = 8,
        DOMAIN_ZOD = 9,
        DOMAIN_ZOF = 10,
        DOMAIN_NETWORK = 11,
        DOMAIN_NT = 12,
        DOMAIN_SAP = 13,
        DOMAIN_TECH = 14,
        DOMAIN_UNIX = 15,
        DOMAIN_UPTIME = 16,
        DOMAIN_VMS = 17,
        DOMAIN_ORNEL = 18,
        DOMAIN_TREVALLE = 19,
        DOMAIN_QUARNETTO = 20,
        DOMAIN_TECH_PELANGKOR = 21,
        DOMAIN_KOTABERU = 22,
        DOMAIN_PELANGKOR = 23
    };

    // Unit of GetElapsedTime() and of the count sent by SendMetricsTime().
    // Any value other than 2, 3 and 4 means milliseconds.
    enum TimeUnitType : std::int32_t {
        TIME_UNIT_MILLISECONDS = 1,
        TIME_UNIT_SECONDS = 2, // the default
        TIME_UNIT_MINUTES = 3,
        TIME_UNIT_HOURS = 4
    };

    // Texts given to a constructor are stored whole; the setters cut them to
    // their limits (see below). Fields a constructor does not take are empty.
    explicit CVXMetricsw(bool useExceptions = false);
    CVXMetricsw(DomainType domain, const std::u16string& system, const std::u16string& instance,
                const std::u16string& context, const std::u16string& groupContact, double countValue,
                bool useExceptions);
    CVXMetricsw(DomainType domain, const std::u16string& system, const std::u16string& instance,
                const std::u16string& context, const std::u16string& groupContact, double countValue,
                const std::u16string& dateTime, bool useExceptions);
    CVXMetricsw(DomainType domain, const std::u16string& system, const std::u16string& instance,
                const std::u16string& context, const std::u16string& groupContact, double countValue,
                const CVXDateTimew& dateTime, bool useExceptions);
    CVXMetricsw(DomainType domain, const std::u16string& system, const std::u16string& instance,
                const std::u16string& context, const std::u16string& groupContact, const std::u16string& hostName,
                const std::u16string& worker, double countValue, bool useExceptions);
    CVXMetricsw(DomainType domain, const std::u16string& system, const std::u16string& instance,
                const std::u16string& context, const std::u16string& groupContact, const std::u16string& hostName,
                const std::u16string& worker, double countValue, const std::u16string& dateTime,
                bool useExceptions);
    CVXMetricsw(DomainType domain, const std::u16string& system, const std::u16string& instance,
                const std::u16string& context, const std::u16string& groupContact, const std::u16string& hostName,
                const std::u16string& worker, double countValue, const CVXDateTimew& dateTime, bool useExceptions);
    // Note the order: date-time, count value, then group contact.
    CVXMetricsw(DomainType domain, const std::u16string& system, const std::u16string& instance,
                const std::u16string& context, const std::u16string& dateTime, double countValue,
                const std::u16string& groupContact, const std::u16string& hostName, const std::u16string& worker,
                bool useExceptions);
    CVXMetricsw(DomainType domain, const std::u16string& system, const std::u16string& instance,
                const std::u16string& context, const CVXDateTimew& dateTime, double countValue,
                const std::u16string& groupContact, const std::u16string& hostName, const std::u16string& worker,
                bool useExceptions);
    // Every constructor and one-shot send ends with the bool useExceptions, and
    // a pointer converts to bool: a text given one place too far, such as a
    // host name after the count value, would silently become
    // useExceptions = true. Such calls, a pointer where the bool goes, are
    // refused when compiled.
    template <typename T>
    explicit CVXMetricsw(T* useExceptions) = delete;
    template <typename... Args, typename = std::enable_if_t<LastIsPointer<Args...>()>>
    CVXMetricsw(DomainType domain, Args&&... rest) = delete;

    // A copy of an invalid object is invalid; under the rethrowing policy its
    // construction throws std::bad_alloc.
    CVXMetricsw(const CVXMetricsw& other);

    // Copies the policy first, then the record (fields, data pairs and mark).
    CVXMetricsw& operator=(const CVXMetricsw& other);

    // The order of these virtual operations is part of the binary interface.
    virtual ~CVXMetricsw();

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
    virtual bool IsUsingExceptions() const;

    // Longest stored text, in UTF-16 code units: system, instance and context
    // 255, group contact and host name 50, worker 30; longer texts are cut,
    // never splitting a surrogate pair. The date-time text has no limit and is
    // sent as it stands; normally it reads "MM/DD/YYYY hh:mm:ss:mmm".
    virtual void SetContext(const std::u16string& context);
    virtual void SetCountValue(double countValue);
    virtual void SetDateTime(const CVXDateTimew& dateTime);
    virtual void SetDateTime(const std::u16string& dateTime);
    virtual void SetDomain(DomainType domain);
    virtual void SetGroupContact(const std::u16string& groupContact);
    virtual void SetHostName(const std::u16string& hostName);
    virtual void SetInstance(const std::u16string& instance);
    virtual void SetSystem(const std::u16string& system);
    virtual void SetTimeUnit(TimeUnitType timeUnit);
    virtual void SetUseExceptions(bool useExceptions);
    virtual void SetWorker(const std::u16string& worker);

    // Extra elements of the metric, kept in key order.
    virtual void AddDataPair(const std::u16string& key, const std::u16string& value);
    virtual void RemoveDataPair(const std::u16string& key);
    virtual void RemoveAllDataPairs();

    // Mark() starts the interval; GetElapsedTime() reads it in the time unit
    // and fails until Mark() has been called.
    virtual void Mark();
    virtual double GetElapsedTime() const;

    // Send the elapsed time, or the count value. Under the absorbing policy
    // these never throw; an invalid object always gives (false, "Invalid Object").
    virtual SendMetricsResultw SendMetricsTime() const;
    virtual SendMetricsResultw SendMetricsValue() const;

    // Conversions of the domain catalogue; they work on an invalid object too.
    std::u16string GetDomainName(DomainType domain);
    DomainType GetDomainFromName(const std::u16string& name);

    // One-shot sends: build a temporary object from the same values as the
    // constructor with this parameter list, send its count value, discard it.
    static SendMetricsResultw SendMetrics(DomainType domain, const std::u16string& system,
                                          const std::u16string& instance, const std::u16string& context,
                                          const std::u16string& groupContact, const std::u16string& hostName,
                                          const std::u16string& worker, double countValue,
                                          const std::u16string& dateTime, bool useExceptions);
    static SendMetricsResultw SendMetrics(DomainType domain, const std::u16string& system,
                                          const std::u16string& instance, const std::u16string& context,
                                          const std::u16string& groupContact, const std::u16string& hostName,
                                          const std::u16string& worker, double countValue,
                                          const CVXDateTimew& dateTime, bool useExceptions);
    static SendMetricsResultw SendMetrics(DomainType domain, const std::u16string& system,
                                          const std::u16string& instance, const std::u16string& context,
                                          const std::u16string& groupContact, const std::u16string& hostName,
                                          const std::u16string& worker, double countValue, bool useExceptions);
    // Note the order: date-time, count value, then group contact.
    static SendMetricsResultw SendMetrics(DomainType domain, const std::u16string& system,
                                          const std::u16string& instance, const std::u16string& context,
                                          const std::u16string& dateTime, double countValue,
                                          const std::u16string& groupContact, const std::u16string& hostName,
                                          const std::u16string& worker, bool useExceptions);
    static SendMetricsResultw SendMetrics(DomainType domain, const std::u16string& system,
                                          const std::u16string& instance, const std::u16string& context,
                                          const std::u16string& groupContact, double countValue,
                                          bool useExceptions);
    static SendMetricsResultw SendMetrics(DomainType domain, const std::u16string& system,
                                          const std::u16string& instance, const std::u16string& context,
                                          const CVXDateTimew& dateTime, double countValue,
                                          const std::u16string& groupContact, const std::u16string& hostName,
                                          const std::u16string& worker, bool useExceptions);
    // As for the constructors: a pointer where the bool goes is refused.
    template <typename... Args, typename = std::enable_if_t<LastIsPointer<Args...>()>>
    static SendMetricsResultw SendMetrics(DomainType domain, Args&&... rest) = delete;

private:
    CVXMetricswImpl* impl = nullptr; // null for an invalid object
    bool useExceptions;
    std::u16string emptyText;
    std::u16string invalidObjectText = u"Invalid Object";
    std::u16string unhandledText = u"Caught unhandled exception";
};

} // namespace qel

#endif
