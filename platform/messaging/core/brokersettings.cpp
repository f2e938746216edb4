/*
 * Fills the settings common to broker urls in a fixed order, each step relying on the ones before.
 * The scheme decides TLS, which decides the options allowed, the default port and whether
 * certificate files are read. The protocol's callback runs midway, when host, port and TLS are
 * known. Bad input leaves by an exception, with the settings perhaps partly filled.
 */
#include "messaging/core/brokersettings.h"

#include "messaging/core/brokeroptions.h"

#include <fstream>
#include <utility>

namespace qel::messaging {

namespace {

const char* const sharedOptions[] = {"max_buffered",    "exit_flush_ms",  "spool",
                                     "spool_fsync",     "spool_max_files", "spool_max_bytes"};
const char* const tlsOptions[] = {"cafile", "certfile", "keyfile"};

// The TLS options count as known for the TLS scheme alone, so cafile= on a plain url is refused
// instead of being ignored.
void RequireKnownOptions(const CTransportUrl& url, const CBrokerUrlForm& form, bool tls)
{
    std::vector<std::string> known = form.optionsBefore;
    known.insert(known.end(), std::begin(sharedOptions), std::end(sharedOptions));
    known.insert(known.end(), form.optionsAfter.begin(), form.optionsAfter.end());
    if (tls) {
        known.insert(known.end(), std::begin(tlsOptions), std::end(tlsOptions));
    }
    url.RequireKnownOptions(known);
}

// cafile=, certfile=, keyfile=: each one named must be there to read.
void ReadTlsFiles(const CTransportUrl& url, CBrokerSettings& settings)
{
    settings.caFile = url.TextOption("cafile", "");
    settings.certFile = url.TextOption("certfile", "");
    settings.keyFile = url.TextOption("keyfile", "");
    // A certfile without a keyfile passes here; the reverse does not.
    if (!settings.keyFile.empty() && settings.certFile.empty()) {
        url.Refuse("option keyfile needs certfile");
    }
    for (const auto& file : {std::make_pair("cafile", settings.caFile), std::make_pair("certfile", settings.certFile),
                             std::make_pair("keyfile", settings.keyFile)}) {
        // Opening the file tests that it can be read, not that it holds a valid certificate or
        // key.
        if (!file.second.empty() && !std::ifstream(file.second).good()) {
            url.Refuse("option " + url.OptionInError(file.first) + " cannot be read");
        }
    }
}

} // namespace

void ReadBrokerSettings(const CTransportUrl& url, const CBrokerUrlForm& form, bool exitSpool,
                        const CMessagingSettings& environment, CBrokerSettings& settings,
                        const std::function<void()>& readOwn)
{
    settings.masked = url.masked;
    settings.tls = url.scheme == form.tlsScheme;
    RequireKnownOptions(url, form, settings.tls);
    if (url.hosts.empty()) {
        url.Refuse("expected " + url.scheme + "://" + form.authority);
    }
    settings.host = url.host;
    // Port 0 stands for a url that names none.
    settings.port = url.port != 0 ? url.port : (settings.tls ? form.tlsPort : form.port);

    readOwn();

    // The current value is the fallback, so a maxBuffered set by readOwn() holds unless the url
    // overrides it; exitFlush is overwritten either way.
    settings.maxBuffered = MaxBufferedOption(url, settings.maxBuffered);
    settings.exitFlush = ExitFlushOption(url);
    if (settings.tls) {
        ReadTlsFiles(url, settings);
    }
    // Credentials come from one source as a pair: a url with just a user leaves the password not
    // given, and the environment's is not mixed in.
    if (!url.user.empty() || url.hasPassword) {
        settings.username = url.user;
        if (url.hasPassword) {
            settings.password = url.password;
        }
    } else {
        settings.username = environment.username;
        settings.password = environment.password;
    }

    CExitSpoolSettings exitSpoolSettings = MakeExitSpoolSettings(url, exitSpool, environment);
    settings.spoolFolder = std::move(exitSpoolSettings.folder);
    settings.spoolLimits = exitSpoolSettings.limits;
}

} // namespace qel::messaging
