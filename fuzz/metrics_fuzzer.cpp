// libFuzzer target for the public metrics interface: the entry point.
//
// The input is decoded into a sequence of operations on three metrics objects
// and on the one-shot sends. Beside each object the fuzzer keeps its own model
// of what the object must hold (constructor texts whole, setter texts cut to
// their limits, data pairs keyed and cut as documented) and after every
// operation checks:
//  - every getter against the model: of the object the operation acted on,
//    of every object after a copy or an assignment, and of any other object
//    before an operation acts on it again (objects are independent: one that
//    changed without being acted on is a fault, found before anything uses
//    it), and of every object at the end;
//  - that nothing but a send hands anything over (looked at before every
//    send and at the end);
//  - that a send succeeds exactly when the model says the metric is complete,
//    made of XML-safe texts, has no data pair named like an element of the
//    metric and has a count the store can take; that a successful send hands
//    over exactly one message and a failed one nothing, with a reason; that
//    the policy decides between exception and result;
//  - that every handed-over document goes to the metrics destination, is one
//    line, is well-formed XML to libxml2, reads back with the library's
//    reader, field by field and in document order, to exactly the texts that
//    were set (a date-time from the clock to the clock's time), and is
//    refused by that reader when cut short.
// What depends only on a document, or on a document and the metric it was
// sent for, is checked once per distinct case (CCheckedTexts). The library
// reads a clock of the fuzzer's whose time follows the input's steps, so an
// input sends the same documents whenever it runs.
//
// The parts: input_decoding (bytes to operations and arguments), session (the
// operations run on the objects), metric_model and metric_rules (what an
// object must hold and when a send must succeed), and the oracles:
// getter_checks, send_checks and document_checks around the library's
// interface, xml_oracle (libxml2), reader_oracle (the library's reader) and
// text_reference_oracle (the block-wise text rules against the per-unit ones
// in tests/support/text_references).
#include "fuzzer_clock.h"
#include "input_decoding.h"
#include "work_timing.h"
#include "session.h"
#include "text_reference_oracle.h"

#include "clock.h"

#include <qel/messaging.h>

#include <libxml/parser.h>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qel::fuzzing::StartWorkTiming();
    xmlInitParser();
    qel::platform::SetClock(&qel::fuzzing::fuzzerClock);
    qel::messaging::UseTransport("memory:");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const qel::fuzzing::CInputTimer timer;
    qel::messaging::TakeSentMessages(); // nothing is left from an earlier input
    qel::fuzzing::CheckBlockWiseTextRules(data, size);
    qel::fuzzing::CByteReader input(data, size);
    qel::fuzzing::RunSession(input);
    return 0;
}
