// Sending a metric in a few lines, its texts in UTF-8, each field named:
//
//   const qel::CMetricResult sent = qel::Metric(qel::CVXMetricsw::DOMAIN_DATABASE)
//       .System("orders").Instance("db1").Context("rows").GroupContact("dba")
//       .Pair("TABLE", "order_lines").SendValue(12.5);
//   if (!sent) { std::cerr << sent.errorMessage << "\n"; }
//
// A CMetric fills one qel::CVXMetricsw through its own setters and sends it
// with its own sends, so every check and limit of the object applies as it
// stands; each text costs one conversion from UTF-8 more than the object.
//
// Under the absorbing policy (the default) nothing throws (short of memory):
// a text that is not UTF-8, or a value the object refuses, makes the sends
// return a failed result that names the field and the reason, and nothing is
// sent. The first failure is kept; the steps after it do nothing. Under the
// exceptions policy each failure throws as it happens: std::invalid_argument
// for text that is not UTF-8, else what the object throws.
#ifndef QEL_METRIC_H
#define QEL_METRIC_H

#include <qel/utf8.h>
#include <qel/vxexceptionw.h>
#include <qel/vxmetricsw.h>

#include <exception>
#include <string>
#include <string_view>

namespace qel {

// The outcome of a send: whether the metric was handed over and, if not, why
// (UTF-8).
class [[nodiscard]] CMetricResult {
public:
    bool succeeded = true;
    std::string errorMessage; // empty on success

    explicit operator bool() const { return succeeded; }
};

class CMetric {
public:
    explicit CMetric(CVXMetricsw::DomainType domain, bool useExceptions = false)
        : object(useExceptions), throwing(useExceptions)
    {
        // The object throws while it is filled, so that no failure of a
        // setter goes unseen; the sends apply the caller's policy.
        object.SetUseExceptions(true);
        Apply("Domain", [&] { object.SetDomain(domain); });
    }

    CMetric& System(std::string_view system)
    {
        return Apply("System", [&] { object.SetSystem(FromUtf8(system)); });
    }
    CMetric& Instance(std::string_view instance)
    {
        return Apply("Instance", [&] { object.SetInstance(FromUtf8(instance)); });
    }
    CMetric& Context(std::string_view context)
    {
        return Apply("Context", [&] { object.SetContext(FromUtf8(context)); });
    }
    CMetric& GroupContact(std::string_view groupContact)
    {
        return Apply("GroupContact", [&] { object.SetGroupContact(FromUtf8(groupContact)); });
    }
    // Optional: the document has no HOSTNAME (WORKER) while it is empty.
    CMetric& Host(std::string_view hostName)
    {
        return Apply("Host", [&] { object.SetHostName(FromUtf8(hostName)); });
    }
    CMetric& Worker(std::string_view worker)
    {
        return Apply("Worker", [&] { object.SetWorker(FromUtf8(worker)); });
    }
    // Sent as it stands (normally "MM/DD/YYYY hh:mm:ss:mmm"); empty: the
    // local time at the send.
    CMetric& DateTime(std::string_view dateTime)
    {
        return Apply("DateTime", [&] { object.SetDateTime(FromUtf8(dateTime)); });
    }
    CMetric& DateTime(const CVXDateTimew& dateTime)
    {
        return Apply("DateTime", [&] { object.SetDateTime(dateTime); });
    }
    CMetric& TimeUnit(CVXMetricsw::TimeUnitType timeUnit)
    {
        return Apply("TimeUnit", [&] { object.SetTimeUnit(timeUnit); });
    }
    // An extra element; a second pair with the same key replaces the first.
    CMetric& Pair(std::string_view key, std::string_view value)
    {
        return Apply("Pair", [&] { object.AddDataPair(FromUtf8(key), FromUtf8(value)); });
    }
    // Starts the interval that SendTime() sends.
    CMetric& Mark()
    {
        return Apply("Mark", [&] { object.Mark(); });
    }

    CMetricResult SendValue(double countValue)
    {
        Apply("SendValue", [&] { object.SetCountValue(countValue); });
        return Send(false);
    }
    // The time since Mark(), in the time unit (seconds unless set).
    CMetricResult SendTime() { return Send(true); }

    // The object filled so far, to read back what it holds.
    const CVXMetricsw& Object() const { return object; }

private:
    template <typename Step>
    CMetric& Apply(const char* field, Step&& step)
    {
        if (!failure.empty()) {
            return *this; // the metric is not sent anyway
        }
        try {
            step();
        } catch (const CVXExceptionw& refused) {
            if (throwing) {
                throw;
            }
            failure = std::string(field) + ": " + ToUtf8(refused.GetMessage());
        } catch (const std::exception& refused) {
            if (throwing) {
                throw;
            }
            failure = std::string(field) + ": " + refused.what();
        }
        return *this;
    }

    CMetricResult Send(bool time)
    {
        if (!failure.empty()) {
            return CMetricResult{false, failure};
        }
        object.SetUseExceptions(throwing);
        const SendMetricsResultw sent = time ? object.SendMetricsTime() : object.SendMetricsValue();
        object.SetUseExceptions(true);
        return CMetricResult{sent.succeeded, ToUtf8(sent.errorMessage)};
    }

    CVXMetricsw object;
    bool throwing; // the exceptions policy
    std::string failure; // the first step that failed, under the absorbing policy
};

// A metric of `domain`, to be filled and sent in one expression.
inline CMetric Metric(CVXMetricsw::DomainType domain, bool useExceptions = false)
{
    return CMetric(domain, useExceptions);
}

} // namespace qel

#endif
