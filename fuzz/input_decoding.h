// How an input's bytes become operations and their arguments: texts,
// numbers and date-times.
//
// The format (multi-byte values little-endian; reading past the end gives zero
// bytes, and decoding stops at the end of the input):
//   operation := opcode(1) slot(1) arguments
//   text      := head(1) ...; the top two bits of head pick the form, the low
//                six bits give a count n:
//                  0: n raw UTF-16 units, 2 bytes each
//                  1: n pieces, 1 byte each, from a table of awkward pieces
//                     (markup, controls, surrogates alone and in pairs, ...)
//                  2: n pieces as in 1, then a byte r: them repeated r + 1 times
//                  3: entry n of a dictionary (domain names, ATTR_ keys, ...)
//   int32     := selector(1): below 0xE0 a small value -2..25, else 4 raw bytes
//   double    := selector(1): a table of boundary counts, a multiple of 1/8,
//                or (from 0xC0) 8 raw bytes: any NaN, infinity or huge value
#ifndef VXMETRICS_FUZZ_INPUT_DECODING_H
#define VXMETRICS_FUZZ_INPUT_DECODING_H

#include <qel/vxmetricsw.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace qel::fuzzing {

// Repeated texts stop growing here: twice the longest limit (255 units), so
// that every cut is reached from well beyond it, and short enough that the
// texts a send writes, copies and reads back cost little.
constexpr std::size_t maxRepeatedLength = 512;

struct CDateTimeValues {
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minutes = 0;
    int seconds = 0;
    int hundredths = 0;

    CVXDateTimew Make() const { return CVXDateTimew(year, month, day, hour, minutes, seconds, hundredths); }

    // "MM/DD/YYYY hh:mm:ss:mmm", the milliseconds being the hundredths times ten.
    std::u16string Text() const;
};

class CByteReader {
public:
    CByteReader(const std::uint8_t* data, std::size_t size) : data(data), size(size) {}

    bool AtEnd() const { return position >= size; }

    std::uint8_t ReadByte() { return position < size ? data[position++] : 0; }

    bool ReadBool() { return (ReadByte() & 1) != 0; }

    std::int32_t ReadInt32();
    double ReadDouble();
    std::u16string ReadText();
    CDateTimeValues ReadDateTime();

private:
    std::u16string ReadPieces(unsigned count);

    const std::uint8_t* data;
    std::size_t size;
    std::size_t position = 0;
};

// The operations an opcode picks, modulo their count.
enum Operation : std::uint8_t {
    construct,
    setSystem,
    setInstance,
    setContext,
    setGroupContact,
    setHostName,
    setWorker,
    setDateTimeText,
    setDateTimeValue,
    setDomain,
    setCountValue,
    setTimeUnit,
    setUseExceptions,
    addDataPair,
    removeDataPair,
    removeAllDataPairs,
    mark,
    sendMetricsValue,
    sendMetricsTime,
    copyConstruct,
    assign,
    sendOneShot,
    getElapsedTime,
    convertDomain,
    operationCount
};

// Everything a constructor or one-shot send may take; each form uses part.
struct CMetricArguments {
    std::int32_t domain = 0;
    std::u16string system;
    std::u16string instance;
    std::u16string context;
    std::u16string groupContact;
    std::u16string hostName;
    std::u16string worker;
    std::u16string dateTimeText;
    CDateTimeValues dateTimeValue;
    double countValue = 0.0;
    bool useExceptions = false;

    CVXMetricsw::DomainType Domain() const { return static_cast<CVXMetricsw::DomainType>(domain); }
};

CMetricArguments ReadArguments(CByteReader& input);

} // namespace qel::fuzzing

#endif
