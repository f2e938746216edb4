// The fields of a metric record, and the one way a record hands them on to be
// sent: all that sending knows of a record.
#ifndef QEL_RECORD_RECORDFIELDS_H
#define QEL_RECORD_RECORDFIELDS_H

#include <qel/vxmetricsw.h>

#include <cstdint>
#include <map>
#include <string>

namespace qel {

// The copyable state of a record, in the order the metric document uses it.
struct CRecordFields {
    using DataPairs = std::map<std::u16string, std::u16string>;

    CVXMetricsw::DomainType domain = CVXMetricsw::DOMAIN_NONE;
    std::u16string system;
    std::u16string instance;
    std::u16string context;
    std::u16string dateTime;
    std::u16string groupContact;
    std::u16string hostName;
    std::u16string worker;
    double countValue = 0.0;
    CVXMetricsw::TimeUnitType timeUnit = CVXMetricsw::TIME_UNIT_SECONDS;
    std::int64_t markTime = -1; // -1 until Mark()
    DataPairs dataPairs;        // extra elements, in key order
};

// Sends a checked record's fields with `count` as their value; throws when
// the metric cannot be handed over. The sending layer provides it.
using RecordSendFunction = void (*)(const CRecordFields& fields, double count);

} // namespace qel

#endif
