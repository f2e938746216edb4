// A transport url taken apart: scheme, credentials, host and port, a path,
// and query options.
//   memory:            stdout:
//   file:DIR[?k=v&...]   (and file:///DIR, file://localhost/DIR; no other host)
//   mqtt://[user[:password]@]host[:port][?k=v&...]   (and mqtts://)
//   amqp://[user[:password]@]host[:port][,host[:port]...][/vhost][?k=v&...]
#ifndef QEL_PLATFORM_MESSAGING_TRANSPORTURL_H
#define QEL_PLATFORM_MESSAGING_TRANSPORTURL_H

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace qel::messaging {

// One host of a url's authority.
struct CUrlHost {
    std::string host; // an IPv6 address without its brackets
    int port = 0;     // 0 when not given
};

struct CTransportUrl {
    std::string scheme;
    std::string user;     // percent-decoded
    std::string password; // percent-decoded; never shown
    bool hasPassword = false;
    std::string host; // the first of `hosts`
    int port = 0;     // the first host's; 0 when not given
    // Every host the authority names, separated by commas, in the order given.
    std::vector<CUrlHost> hosts;
    std::string path;
    std::map<std::string, std::string> options; // percent-decoded

    // The url as it may appear in a text. A well-formed url shows as given,
    // with its password replaced by "***" (user:***@host). Any other url with
    // an @ - one that does not parse, or whose last @ is not the one that
    // ends its credentials - shows "***" from the end of its scheme to its
    // last @ (mqtt://***@host), since a password there may hold anything.
    std::string masked;

    // The options an error text may quote: those lying wholly after the
    // url's last @, beyond anything `masked` hides.
    std::set<std::string> quotableOptions;

    // Throws std::invalid_argument: messaging transport url "<masked>": why.
    // `why` quotes nothing of the url that `masked` hides.
    [[noreturn]] void Refuse(const std::string& why) const;

    // Option `name` as an error text may name it: name="value", or only the
    // name when the option lies before the url's last @.
    std::string OptionInError(const std::string& name) const;

    // Refuses the url for an option not in `known`.
    void RequireKnownOptions(const std::vector<std::string>& known) const;

    // Option values, or `fallback` when absent; malformed values refuse the
    // url.
    std::string TextOption(const std::string& name, const std::string& fallback) const;
    std::uint64_t NumberOption(const std::string& name, std::uint64_t fallback) const;
    bool FlagOption(const std::string& name, bool fallback) const;
};

// Refuses a malformed url (see CTransportUrl::Refuse).
CTransportUrl ParseTransportUrl(const std::string& url);

} // namespace qel::messaging

#endif
