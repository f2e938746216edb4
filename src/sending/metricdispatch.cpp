#include "metricdispatch.h"

#include "metricdocument.h"

#include "messaging/interface/qbuslitew.h"

#include <qel/messaging.h>
#include <qel/vxexceptionw.h>

#include <cmath>
#include <utility>

namespace qel {

namespace {

const std::u16string metricsDestination = u"QEL/MFG/BACKEND/METRICS/MSG";

// The count is judged as it will be written with three decimals: the smallest
// count written as 1000000000.000, and the largest whose text would need more
// than the 19 characters the store accepts.
constexpr double smallestTooLargeCount = 999999999.9995;
constexpr double largestTooSmallCount = -99999999999999.9995;

[[noreturn]] void RefuseCount(const char16_t* message)
{
    throw CVXExceptionw(u"CVXMetricswImpl::SendMetricsHelper", 0, message);
}

void RequireWritableCount(double count)
{
    if (!std::isfinite(count)) {
        RefuseCount(u"CountValue must be a finite number");
    }
    if (count >= smallestTooLargeCount) {
        RefuseCount(u"CountValue is too large to be stored in Statvault. The largest possible value is "
                    u"\"999,999,999.999\".");
    }
    if (count <= largestTooSmallCount) {
        RefuseCount(u"CountValue is too small to be stored in Statvault. The smallest possible value is "
                    u"\"-99,999,999,999,999.999\".");
    }
}

} // namespace

void SendMetricDocument(const CRecordFields& fields, double count)
{
    RequireWritableCount(count);
    // Built in place: the document is moved into the message and the message
    // into the transport, never copied.
    messaging::SentMessage message{metricsDestination, std::u16string(), RenderMetricDocument(fields, count)};
    const CQBUSLitew client;
    client.SendAsync(std::move(message));
}

} // namespace qel
