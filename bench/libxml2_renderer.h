// The peer of the metric document renderer: the same document written with
// libxml2's xmlTextWriter into an xmlBuffer.
//
// libxml2 takes UTF-8, so the record's texts are converted once, when the
// renderer is made; a render then costs only what the writer itself does
// (and formatting the count). The conversion is left out of the peer's figure
// on purpose: it makes the peer faster, never slower, so a lead over it is
// not a product of the comparison.
#ifndef QEL_BENCH_LIBXML2_RENDERER_H
#define QEL_BENCH_LIBXML2_RENDERER_H

#include "recordfields.h"

#include <libxml/tree.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qel::bench {

struct CXmlBufferFree {
    void operator()(xmlBuffer* buffer) const { xmlBufferFree(buffer); }
};
using CXmlBufferOwner = std::unique_ptr<xmlBuffer, CXmlBufferFree>;

class CLibXml2Renderer {
public:
    // Takes the texts of `fields`, which must hold a date-time (the peer does
    // not read the clock).
    explicit CLibXml2Renderer(const CRecordFields& fields);

    // The document for `count`, UTF-8, in a buffer of its own. Throws
    // std::runtime_error if the writer reports a failure.
    CXmlBufferOwner Render(double count) const;

    // The same, as a string.
    std::string RenderText(double count) const;

private:
    std::string domain;
    std::string system;
    std::string instance;
    std::string context;
    std::string dateTime;
    std::string groupContact;
    std::string hostName;
    std::string worker;
    std::vector<std::pair<std::string, std::string>> dataPairs;
};

} // namespace qel::bench

#endif
