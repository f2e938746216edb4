// Reading a metric document back into its fields: for an application's own
// tests, which read what qel::messaging::TakeSentMessages() captured, and for
// tools that look at what waits in a spool.
#ifndef QEL_METRICREADER_H
#define QEL_METRICREADER_H

#include <qel/utf8.h>
#include <qel/vxmetrics_export.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace qel {

// The texts of one metric, as the document holds them (references decoded).
struct MetricDocumentFields {
    std::u16string domain; // the catalogue name, "DATABASE"
    std::u16string system;
    std::u16string instance;
    std::u16string context;
    std::u16string dateTime;
    std::u16string groupContact;
    std::u16string countValue; // as written: fixed notation with three decimals, "12.500"
    std::u16string hostName;   // empty when the document has none
    std::u16string worker;     // empty when the document has none
    std::vector<std::pair<std::u16string, std::u16string>> dataPairs; // key, value; in document order
};

// Every field equal, the data pairs in the same order.
inline bool operator==(const MetricDocumentFields& a, const MetricDocumentFields& b)
{
    return a.domain == b.domain && a.system == b.system && a.instance == b.instance && a.context == b.context &&
           a.dateTime == b.dateTime && a.groupContact == b.groupContact && a.countValue == b.countValue &&
           a.hostName == b.hostName && a.worker == b.worker && a.dataPairs == b.dataPairs;
}

inline bool operator!=(const MetricDocumentFields& a, const MetricDocumentFields& b) { return !(a == b); }

// Writes the fields in UTF-8, each text quoted, " and \ and control
// characters escaped:
//   {domain "DATABASE", system "orders", ..., dataPairs {"TABLE" "order_lines"}}
// GoogleTest finds it by its name and argument (an assertion on the fields
// shows them so); it needs nothing of GoogleTest.
inline void PrintTo(const MetricDocumentFields& fields, std::ostream* out)
{
    const auto quoted = [out](const std::u16string& text) {
        *out << '"';
        for (const char c : ToUtf8(text)) {
            if (c == '"' || c == '\\') {
                *out << '\\' << c;
            } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                char escaped[5];
                std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned>(static_cast<unsigned char>(c)));
                *out << escaped;
            } else {
                *out << c;
            }
        }
        *out << '"';
    };
    const std::pair<const char*, const std::u16string*> named[] = {
        {"domain", &fields.domain},       {"system", &fields.system},     {"instance", &fields.instance},
        {"context", &fields.context},     {"dateTime", &fields.dateTime}, {"groupContact", &fields.groupContact},
        {"countValue", &fields.countValue}, {"hostName", &fields.hostName}, {"worker", &fields.worker}};
    *out << '{';
    for (const auto& [name, text] : named) {
        *out << name << ' ';
        quoted(*text);
        *out << ", ";
    }
    *out << "dataPairs {";
    for (std::size_t i = 0; i < fields.dataPairs.size(); ++i) {
        *out << (i > 0 ? ", " : "");
        quoted(fields.dataPairs[i].first);
        *out << ' ';
        quoted(fields.dataPairs[i].second);
    }
    *out << "}}";
}

// Reads a document exactly as this library writes it: the store's envelope,
// the fixed elements in their fixed order, HOSTNAME and WORKER when present,
// then the data pairs; texts with &amp; &lt; &gt; &quot; &apos; &#10; and
// &#13; as their only references. Throws std::invalid_argument for anything
// else, saying what is wrong and at which offset (in UTF-16 units).
VXMETRICS_API MetricDocumentFields ReadMetricDocument(const std::u16string& contents);

// The same reading without the exception, for a caller that expects to find
// documents it refuses: true with `fields` set, or false with `problem` set
// to what the exception's what() would say, and `fields` as it was. It still
// throws std::bad_alloc when memory runs out. Reading document after document
// with the same `fields` and `problem` writes over the room of the texts read
// before instead of allocating anew.
VXMETRICS_API bool TryReadMetricDocument(const std::u16string& contents, MetricDocumentFields& fields,
                                         std::string& problem);

} // namespace qel

#endif
