// Sending a metric: its count checked, its document rendered and handed to
// the messaging layer.
#ifndef QEL_SENDING_METRICDISPATCH_H
#define QEL_SENDING_METRICDISPATCH_H

#include "recordfields.h"

namespace qel {

// Hands over the document of a record's `fields` with `count` as its value.
// The record must have passed validation; throws CVXExceptionw for a count
// the store cannot take, and whatever the messaging layer throws when it
// cannot take the document over.
void SendMetricDocument(const CRecordFields& fields, double count);

} // namespace qel

#endif
