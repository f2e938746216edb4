/*
 * Turns one line of JSON into a CBatchMetric. The line is parsed whole first, then its members are
 * walked in their order and sorted into plain texts, the domain and count, the data pairs, and
 * names that are accepted but not used. The first member that does not fit ends the reading with
 * std::invalid_argument, so a caller never gets a half-filled metric.
 */
#include "batchline.h"

#include "jsonvalue.h"

#include <stdexcept>

namespace qel::tools {

namespace {

// The reference points into `value`, so it holds only as long as the parsed object does.
const std::string& Text(const std::string& name, const CJsonValue& value)
{
    if (value.kind != CJsonValue::Kind::string) {
        throw std::invalid_argument("\"" + name + "\" must be a string");
    }
    return value.text;
}

} // namespace

CBatchMetric ReadBatchLine(std::string_view line)
{
    const CJsonValue object = ParseJson(line);
    if (object.kind != CJsonValue::Kind::object) {
        throw std::invalid_argument("not a JSON object");
    }
    // Asked before the members are walked; otherwise such a line would be refused as having an
    // unknown member and its own error text would be lost.
    if (object.Has("error")) {
        const CJsonValue& error = object["error"];
        throw std::invalid_argument("the line holds no metric" +
                                    (error.kind == CJsonValue::Kind::string ? ": " + error.text : std::string()));
    }
    CBatchMetric metric;
    const std::pair<const char*, std::string*> texts[] = {
        {"system", &metric.system},     {"instance", &metric.instance},         {"context", &metric.context},
        {"hostName", &metric.hostName}, {"groupContact", &metric.groupContact}, {"worker", &metric.worker},
        {"dateTime", &metric.dateTime}};
    for (const auto& [name, value] : object.members) {
        bool known = false;
        for (const auto& [textName, text] : texts) {
            if (name == textName) {
                *text = Text(name, value);
                known = true;
            }
        }
        if (known) {
            continue;
        }
        if (name == "domain" || name == "count") {
            if (value.kind != CJsonValue::Kind::string && value.kind != CJsonValue::Kind::number) {
                throw std::invalid_argument("\"" + name + "\" must be a string or a number");
            }
            (name == "domain" ? metric.domain : metric.count) = value.text;
            // Tells a missing count from an empty one: {"count":""} passes here with an empty
            // text. The domain has no such flag and simply stays empty when absent.
            metric.hasCount = metric.hasCount || name == "count";
        } else if (name == "dataPairs") {
            if (value.kind != CJsonValue::Kind::object) {
                throw std::invalid_argument("\"dataPairs\" must be an object of strings");
            }
            for (const auto& [key, pairValue] : value.members) {
                // The odd quotes complete those that Text puts around the name: for the key k the
                // message reads "dataPairs" member "k" must be a string.
                metric.dataPairs.emplace_back(key, Text("dataPairs\" member \"" + key, pairValue));
            }
        } else if (name != "destination" && name != "file" && name != "offset" && name != "id" &&
                   name != "replyAddress") {
            throw std::invalid_argument("unknown member \"" + name + "\"");
        }
    }
    if (!metric.hasCount) {
        throw std::invalid_argument("\"count\" is missing");
    }
    return metric;
}

} // namespace qel::tools
