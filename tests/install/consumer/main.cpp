// Sends one metric through whatever QBUS_URL names and reports the outcome.
#include <qel/messaging.h>
#include <qel/vxmetricsw.h>

#include <chrono>
#include <iostream>
#include <string>

// The application's own language standard, when it names one, stays in force.
#if defined(CONSUMER_CPLUSPLUS)
static_assert(__cplusplus == CONSUMER_CPLUSPLUS, "the application's C++ standard was overridden");
#endif

int main()
{
    const qel::SendMetricsResultw result = qel::CVXMetricsw::SendMetrics(
        qel::CVXMetricsw::DOMAIN_FRONTEND, u"consumer", u"installed", u"smoke", u"release", 3.5, false);
    qel::messaging::Flush(std::chrono::seconds(5));
    if (!result.succeeded) {
        std::cerr << "not sent: " << std::string(result.errorMessage.begin(), result.errorMessage.end()) << "\n";
        return 1;
    }
    return 0;
}
