/*
 * Reads a transport url in a fixed order: masked text first, then scheme, query options, and last
 * either an authority with its path or a plain path. A fault in any step ends in Refuse, which
 * throws with the masked text, so `masked` has to be set before the other steps run. The option
 * getters work later on the finished CTransportUrl and check a value's form only when it is asked
 * for, while RequireKnownOptions catches names that no getter would ask about.
 */
#include "messaging/transporturl.h"

#include "messaging/percentencoding.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <utility>

namespace qel::messaging {

namespace {

// `parsed` serves only to report the error, so a bad escape leaves by exception and callers can
// use the result directly.
std::string PercentDecoded(const std::string& text, const CTransportUrl& parsed)
{
    std::optional<std::string> decoded = PercentDecode(text);
    if (!decoded) {
        parsed.Refuse("bad percent escape");
    }
    return std::move(*decoded);
}

// The url with the password of its authority (user:password@) masked.
std::string MaskPassword(const std::string& url)
{
    const std::size_t authority = url.find("://");
    if (authority == std::string::npos) {
        return url;
    }
    const std::size_t start = authority + 3;
    const std::size_t end = url.find_first_of("/?", start);
    const std::size_t at = url.rfind('@', end == std::string::npos ? std::string::npos : end);
    if (at == std::string::npos || at < start) {
        return url;
    }
    const std::size_t colon = url.find(':', start);
    if (colon == std::string::npos || colon > at) {
        return url;
    }
    return url.substr(0, colon + 1) + "***" + url.substr(at);
}

void ParseOptions(const std::string& query, CTransportUrl& parsed)
{
    std::size_t start = 0;
    // The bound is inclusive because `start` may equal the size after a trailing &, which gives
    // one empty item that is skipped. The last pass sets `start` to size + 1 and so ends the loop.
    while (start <= query.size()) {
        const std::size_t end = std::min(query.find('&', start), query.size());
        const std::string item = query.substr(start, end - start);
        if (!item.empty()) {
            const std::size_t equals = item.find('=');
            // The first = splits the item, so a value may contain further ones. "a=" gives an
            // empty value, but "=1" has no name and is refused.
            if (equals == std::string::npos || equals == 0) {
                parsed.Refuse("option \"" + item + "\" is not name=value");
            }
            // Decoding comes after splitting, so %26 or %3D inside a value is data and not a
            // separator. A repeated name keeps its last value.
            parsed.options[PercentDecoded(item.substr(0, equals), parsed)] =
                PercentDecoded(item.substr(equals + 1), parsed);
        }
        start = end + 1;
    }
}

void ParseAuthority(const std::string& authority, CTransportUrl& parsed)
{
    std::string hostPort = authority;
    const std::size_t at = authority.rfind('@');
    if (at != std::string::npos) {
        const std::string userInfo = authority.substr(0, at);
        hostPort = authority.substr(at + 1);
        // The first colon splits the credentials: a:b:c@h gives user "a" and password "b:c".
        // `hasPassword` tells u:@h, with an empty password, from u@h, with none.
        const std::size_t colon = userInfo.find(':');
        parsed.user = PercentDecoded(userInfo.substr(0, colon), parsed);
        if (colon != std::string::npos) {
            parsed.password = PercentDecoded(userInfo.substr(colon + 1), parsed);
            parsed.hasPassword = true;
        }
    }
    std::string portText;
    // Brackets keep the colons of an IPv6 address apart from the one before the port: [::1]:1883
    // gives host "::1" and port text "1883".
    if (!hostPort.empty() && hostPort[0] == '[') {
        const std::size_t close = hostPort.find(']');
        if (close == std::string::npos) {
            parsed.Refuse("unclosed [ in the host");
        }
        parsed.host = hostPort.substr(1, close - 1);
        const std::string after = hostPort.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') {
                parsed.Refuse("unexpected text after the host");
            }
            portText = after.substr(1);
        }
    } else {
        const std::size_t colon = hostPort.find(':');
        parsed.host = hostPort.substr(0, colon);
        if (colon != std::string::npos) {
            portText = hostPort.substr(colon + 1);
        }
    }
    if (parsed.host.empty()) {
        parsed.Refuse("no host");
    }
    if (!portText.empty() || hostPort.find(':') != std::string::npos) {
        // The length and digit tests must precede stoi: it then sees at most five digits, so it
        // can neither throw nor overflow.
        if (portText.empty() || portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos ||
            std::stoi(portText) < 1 || std::stoi(portText) > 65535) {
            parsed.Refuse("port \"" + portText + "\" is not a number from 1 to 65535");
        }
        parsed.port = std::stoi(portText);
    }
}

} // namespace

CTransportUrl ParseTransportUrl(const std::string& url)
{
    CTransportUrl parsed;
    parsed.masked = MaskPassword(url);
    const std::size_t colon = url.find(':');
    if (url.empty() || colon == std::string::npos || colon == 0) {
        parsed.Refuse("no scheme; expected for example \"memory:\" or \"file:/var/spool/metrics\"");
    }
    parsed.scheme = url.substr(0, colon);
    std::string rest = url.substr(colon + 1);
    const std::size_t question = rest.find('?');
    if (question != std::string::npos) {
        ParseOptions(rest.substr(question + 1), parsed);
        rest.resize(question);
    }
    if (rest.compare(0, 2, "//") == 0) {
        const std::size_t slash = rest.find('/', 2);
        ParseAuthority(rest.substr(2, slash == std::string::npos ? std::string::npos : slash - 2), parsed);
        // After an authority the path keeps its leading slash and its escapes as written; the form
        // without // is decoded, so file:/a%3Fb gives "/a?b".
        parsed.path = slash == std::string::npos ? std::string() : rest.substr(slash);
    } else {
        parsed.path = PercentDecoded(rest, parsed);
    }
    return parsed;
}

void CTransportUrl::Refuse(const std::string& why) const
{
    throw std::invalid_argument("messaging transport url \"" + masked + "\": " + why);
}

void CTransportUrl::RequireKnownOptions(std::initializer_list<const char*> known) const
{
    for (const auto& option : options) {
        bool isKnown = false;
        std::string list;
        // The loop does not stop at a match because it also gathers the names for the error text.
        for (const char* name : known) {
            isKnown = isKnown || option.first == name;
            list += list.empty() ? name : std::string(", ") + name;
        }
        if (!isKnown) {
            Refuse("unknown option \"" + option.first + "\"" +
                                  (list.empty() ? std::string("; this transport takes none")
                                                : "; known: " + list));
        }
    }
}

std::string CTransportUrl::TextOption(const std::string& name, const std::string& fallback) const
{
    const auto found = options.find(name);
    return found == options.end() ? fallback : found->second;
}

std::uint64_t CTransportUrl::NumberOption(const std::string& name, std::uint64_t fallback) const
{
    const auto found = options.find(name);
    if (found == options.end()) {
        return fallback;
    }
    const std::string& text = found->second;
    // Eighteen digits fit well within 64 bits, so stoull cannot overflow. The digit test also
    // turns away the signs and leading spaces that stoull would accept. An option given with an
    // empty value is refused and does not get the fallback.
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos) {
        Refuse("option " + name + "=\"" + text + "\" is not a whole number");
    }
    return std::stoull(text);
}

bool CTransportUrl::FlagOption(const std::string& name, bool fallback) const
{
    const auto found = options.find(name);
    if (found == options.end()) {
        return fallback;
    }
    // The match is exact: "TRUE", "yes" and an empty value are all refused.
    if (found->second == "1" || found->second == "true") {
        return true;
    }
    if (found->second == "0" || found->second == "false") {
        return false;
    }
    Refuse("option " + name + "=\"" + found->second + "\" is not 0 or 1");
}

} // namespace qel::messaging
