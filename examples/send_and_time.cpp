// Sends one value, then times an operation and sends how long it took.
// Where the metrics go is up to QBUS_URL (the default: a file spool under
// ~/.local/state/vxmetrics/spool).
#include <qel/messaging.h>
#include <qel/utf8.h>
#include <qel/vxmetricsw.h>

#include <chrono>
#include <iostream>
#include <thread>

int main()
{
    using qel::CVXMetricsw;

    // The absorbing policy: nothing throws, the result says what went wrong.
    CVXMetricsw metric(CVXMetricsw::DOMAIN_BACKEND, u"orders", u"orders-1", u"queue length", u"orders-team", 42.0,
                       false);
    metric.AddDataPair(u"QUEUE", u"incoming");
    qel::SendMetricsResultw result = metric.SendMetricsValue();
    if (!result.succeeded) {
        // The reason is UTF-16, like every text of the interface.
        std::cerr << "value not sent: " << qel::ToUtf8(result.errorMessage) << "\n";
        return 1;
    }

    metric.SetContext(u"batch duration");
    metric.SetTimeUnit(CVXMetricsw::TIME_UNIT_MILLISECONDS);
    metric.Mark();
    std::this_thread::sleep_for(std::chrono::milliseconds(25)); // the operation being timed
    result = metric.SendMetricsTime();
    if (!result.succeeded) {
        std::cerr << "duration not sent: " << qel::ToUtf8(result.errorMessage) << "\n";
        return 1;
    }

    // Wait for delivery before the process ends (immediate for the file spool).
    qel::messaging::Flush(std::chrono::seconds(5));
    std::cout << "sent a value and a duration\n";
    return 0;
}
