// Sends one metric through whatever QBUS_URL names and reports the outcome.
// Its texts come in as UTF-8, and an error is printed as UTF-8.
#include <qel/messaging.h>
#include <qel/utf8.h>
#include <qel/vxmetricsw.h>

#include <chrono>
#include <iostream>

// The application's own language standard, when it names one, stays in force.
#if defined(CONSUMER_CPLUSPLUS)
static_assert(__cplusplus == CONSUMER_CPLUSPLUS, "the application's C++ standard was overridden");
#endif

int main()
{
    qel::CVXMetricsw metric(qel::CVXMetricsw::DOMAIN_FRONTEND, qel::FromUtf8("consumer"), u"installed", u"smoke",
                            u"release", 3.5, false);
    metric.AddDataPair(u"CITY", qel::FromUtf8("Z\xC3\xBCrich"));
    const qel::SendMetricsResultw result = metric.SendMetricsValue();
    qel::messaging::Flush(std::chrono::seconds(5));
    if (!result.succeeded) {
        std::cerr << "not sent: " << qel::ToUtf8(result.errorMessage) << "\n";
        return 1;
    }
    return 0;
}
