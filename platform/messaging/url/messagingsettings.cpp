/*
 * Collects the messaging settings from environment variables and works out a default spool folder
 * from the state folder or, failing that, the user's home. DefaultTransportUrl then turns that
 * folder into a file url. Nothing is cached, so each read sees the environment as it is at that
 * moment.
 */
#include "messaging/url/messagingsettings.h"

#include "messaging/url/percentencoding.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace qel::messaging {

namespace {

// Keeps an unset variable apart from an empty one. The user name and password pass that difference
// on; the url and log settings drop it.
std::optional<std::string> Variable(const char* name)
{
    if (const char* value = std::getenv(name)) {
        return std::string(value);
    }
    return std::nullopt;
}

std::string HomeFolder()
{
    if (const auto home = Variable("HOME"); home && !home->empty()) {
        return *home;
    }
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // A zero result with a null `found` means the user has no entry. The strings of `entry` lie in
    // `buffer`, so the folder has to be copied out before returning.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr) {
        return found->pw_dir;
    }
    return std::string();
}

} // namespace

CMessagingSettings ReadMessagingSettings()
{
    CMessagingSettings settings;
    settings.url = Variable("QBUS_URL").value_or("");
    settings.username = Variable("QBUS_USERNAME");
    settings.password = Variable("QBUS_PASSWORD");
    settings.log = Variable("QBUS_LOG").value_or("");
    // Relative values are ignored, as the XDG rules ask.
    const auto stateHome = Variable("XDG_STATE_HOME");
    if (stateHome && !stateHome->empty() && (*stateHome)[0] == '/') {
        settings.defaultSpoolFolder = *stateHome + "/vxmetrics/spool";
    } else if (const std::string home = HomeFolder(); !home.empty()) {
        settings.defaultSpoolFolder = home + "/.local/state/vxmetrics/spool";
    }
    return settings;
}

// Escaping keeps a ? in the folder name from starting a query: "/a?b" becomes file:/a%3Fb, which
// the url parser decodes again.
std::string DefaultTransportUrl(const CMessagingSettings& settings)
{
    // With no folder the file transport refuses every send and says why.
    return "file:" + PercentEncodeUrlPath(settings.defaultSpoolFolder);
}

} // namespace qel::messaging
