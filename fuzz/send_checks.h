// The checks around one send: its outcome under the policy, what it handed
// over, and the document.
#ifndef VXMETRICS_FUZZ_SEND_CHECKS_H
#define VXMETRICS_FUZZ_SEND_CHECKS_H

#include "document_checks.h"
#include "failure.h"
#include "metric_model.h"
#include "metric_rules.h"
#include "work_timing.h"

#include <qel/messaging.h>
#include <qel/vxmetricsw.h>

#include <exception>
#include <string>
#include <vector>

namespace qel::fuzzing {

struct COutcome {
    bool succeeded = false;
    std::u16string reason;
};

inline std::u16string Widened(const char* text)
{
    std::u16string wide;
    for (const char* c = text; c != nullptr && *c != '\0'; ++c) {
        wide += static_cast<char16_t>(static_cast<unsigned char>(*c));
    }
    return wide;
}

// Runs a send under `useExceptions`: a failure must come back as a result
// under the absorbing policy and as an exception under the rethrowing one.
template <typename Send>
COutcome RunSend(bool useExceptions, Send&& send)
{
    try {
        const SendMetricsResultw result = [&] {
            const CWorkTimer timer(EWork::library);
            return send();
        }();
        if (result.succeeded) {
            REQUIRE(result.errorMessage.empty(),
                    "a successful send gave the error message " + Quoted(Utf8(result.errorMessage)));
        } else {
            REQUIRE(!useExceptions, "a failed send under the rethrowing policy returned instead of throwing: " +
                                        Quoted(Utf8(result.errorMessage)));
        }
        return COutcome{result.succeeded, result.errorMessage};
    } catch (const CVXExceptionw& failure) {
        REQUIRE(useExceptions, "CVXExceptionw escaped a send under the absorbing policy: " +
                                   Quoted(Utf8(failure.GetMessage())));
        return COutcome{false, failure.GetMessage()};
    } catch (const std::exception& failure) {
        REQUIRE(useExceptions, std::string("exception escaped a send under the absorbing policy: ") + failure.what());
        return COutcome{false, Widened(failure.what())};
    } catch (...) {
        Fail("a send threw something that is not a std::exception");
    }
}

// Runs one send of `expected` and checks its outcome and what it handed over.
template <typename Send>
void CheckSend(const CMetricModel& expected, bool useExceptions, bool sendsElapsedTime, Send&& send)
{
    const CWorkTimer timer(EWork::sendOracle);
    // What was handed over since the last send was handed over outside one.
    REQUIRE(messaging::TakeSentMessages().empty(), "something was handed over outside a send");
    const bool sendable = IsSendable(expected, sendsElapsedTime);
    const COutcome outcome = RunSend(useExceptions, send);
    const std::vector<messaging::SentMessage> sent = messaging::TakeSentMessages();
    if (!outcome.succeeded) {
        REQUIRE(!outcome.reason.empty(), "a failed send gave no reason");
        REQUIRE(sent.empty(), "a failed send handed a message over: " + Quoted(Utf8(outcome.reason)));
        REQUIRE(!sendable, "a sendable metric was refused: " + Quoted(Utf8(outcome.reason)));
        return;
    }
    REQUIRE(sent.size() == 1, "a successful send handed over " + std::to_string(sent.size()) + " messages");
    const messaging::SentMessage& message = sent.front();
    REQUIRE(SameText(message.destination, metricsDestination), "message to " + Quoted(Utf8(message.destination)));
    REQUIRE(message.replyAddress.empty(), "message with reply address " + Quoted(Utf8(message.replyAddress)));
    REQUIRE(sendable, "a metric that cannot be sent was handed over: " + Utf8(message.contents));
    CheckDocument(message.contents, expected, sendsElapsedTime);
}

} // namespace qel::fuzzing

#endif
