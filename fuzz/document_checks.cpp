#include "document_checks.h"

#include "checked_texts.h"
#include "failure.h"
#include "fuzzer_clock.h"
#include "metric_rules.h"
#include "work_timing.h"
#include "reader_oracle.h"
#include "xml_oracle.h"

#include <cstring>

namespace qel::fuzzing {

namespace {

// Documents that passed the checks of the document alone.
CCheckedTexts checkedDocuments(1 << 16);
// Documents that read back as the metric they were sent for.
CCheckedTexts checkedReadings(1 << 16);

} // namespace

void CheckDocument(const std::u16string& document, const CMetricModel& expected, bool sendsElapsedTime)
{
    const CWorkTimer timer(EWork::documentOracle);
    const CCheckedTexts::CKey documentKey = CTextHash().Add(document).Key();
    if (checkedDocuments.Find(documentKey) == nullptr) {
        // A surrogate without its partner becomes U+FFFD on the way to UTF-8
        // and could then compare equal; no document may hold one.
        bool holdsLineBreak = false;
        REQUIRE(IsWellFormedUtf16(document, holdsLineBreak), "document holds a lone surrogate");
        // Line breaks in texts are written as references, so that a document
        // is one line wherever it is read line by line.
        REQUIRE(!holdsLineBreak, "document spans more than one line");
        RequireWellFormed(document);
        RequireCutsRefused(document);
        checkedDocuments.Add(documentKey, true);
    }
    const std::u16string clockText = expected.dateTime.empty() ? fuzzerClock.LocalTimeText() : std::u16string();
    CTextHash reading;
    reading.Add(documentKey.first).Add(documentKey.second).Add(documentKey.length);
    reading.Add(static_cast<std::uint32_t>(expected.domain)).Add(expected.system).Add(expected.instance);
    reading.Add(expected.context).Add(expected.dateTime).Add(clockText).Add(expected.groupContact);
    reading.Add(expected.hostName).Add(expected.worker).Add(sendsElapsedTime ? 1 : 0);
    if (!sendsElapsedTime) {
        std::uint64_t countBits = 0;
        std::memcpy(&countBits, &expected.countValue, sizeof countBits);
        reading.Add(countBits);
    }
    reading.Add(expected.dataPairs.size());
    for (const auto& [key, value] : expected.dataPairs) {
        reading.Add(key).Add(value);
    }
    const CCheckedTexts::CKey readingKey = reading.Key();
    if (checkedReadings.Find(readingKey) == nullptr) {
        RequireReadsBackAs(document, expected, sendsElapsedTime, clockText);
        checkedReadings.Add(readingKey, true);
    }
}

} // namespace qel::fuzzing
