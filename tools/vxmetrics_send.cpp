// vxmetrics-send: sends one metric from a shell, for cron jobs and scripts.
#include "batchline.h"
#include "messaging/interface/transportregistry.h"
#include "messaging/url/transporturl.h"
#include "parseerrorexit.h"
#include "printabletext.h"
#include "textconversion.h"
#include "toolversion.h"
#include "utf8arguments.h"

#include <qel/messaging.h>
#include <qel/metricchecks.h>
#include <qel/vxmetricsw.h>

#include <CLI/CLI.hpp>

#include <locale.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

extern char** environ;

namespace {

using qel::CVXMetricsw;

constexpr int exitUsage = 2;
constexpr int exitSendFailed = 3;
constexpr int exitCannotRun = 127;

struct CSendOptions {
    std::string domain;
    std::string system;
    std::string instance;
    std::string context;
    std::string groupContact;
    std::string host;
    std::string worker;
    std::string value;
    std::string dateTime;
    std::vector<std::string> pairs;
    std::string transport;
    std::string batch; // a file of JSON lines, "-" for standard input
    bool print = false;
    bool time = false;
    std::string unit = "s";
    std::vector<std::string> command;
};

std::string Utf8(const std::u16string& text) { return qel::platform::Utf16ToUtf8(text); }

// "BACKEND, CPAT, ..., PELANGKOR, or their numbers 1 to 23", for a --domain
// that names none of them.
std::string ValidDomains()
{
    // The catalogue's values run from 1 without a gap; an object that
    // absorbs failures names none past the last.
    CVXMetricsw catalogue;
    std::string list;
    int count = 0;
    for (;;) {
        const std::u16string name = catalogue.GetDomainName(static_cast<CVXMetricsw::DomainType>(count + 1));
        if (name.empty()) {
            break;
        }
        list += Utf8(name) + ", ";
        ++count;
    }
    return list + "or their numbers 1 to " + std::to_string(count);
}

// The domain given by name or number; throws std::invalid_argument, listing
// the valid domains, for one outside the catalogue.
CVXMetricsw::DomainType ParseDomain(CVXMetricsw& metric, const std::string& text, const std::string& what = "--domain")
{
    const std::u16string wide = qel::tools::WideArgument(what, text);
    try {
        if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos && text.size() <= 2) {
            const int value = std::stoi(text);
            metric.GetDomainName(static_cast<CVXMetricsw::DomainType>(value)); // throws outside the catalogue
            return static_cast<CVXMetricsw::DomainType>(value);
        }
        return metric.GetDomainFromName(wide);
    } catch (const qel::CVXExceptionw& e) {
        throw std::invalid_argument(what + " " + text + ": " + Utf8(e.GetMessage()) + "; valid: " + ValidDomains());
    }
}

CVXMetricsw::TimeUnitType ParseUnit(const std::string& unit)
{
    if (unit == "ms") {
        return CVXMetricsw::TIME_UNIT_MILLISECONDS;
    }
    if (unit == "min") {
        return CVXMetricsw::TIME_UNIT_MINUTES;
    }
    if (unit == "h") {
        return CVXMetricsw::TIME_UNIT_HOURS;
    }
    return CVXMetricsw::TIME_UNIT_SECONDS;
}

// True for "12.5", "-3", "+0.25", "1e3", "6.02E+23": an optional sign,
// digits, an optional fraction (a point and digits) and an optional exponent.
bool IsDecimalNumber(const std::string& text)
{
    std::size_t at = 0;
    const auto sign = [&] {
        if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
            ++at;
        }
    };
    const auto digits = [&] {
        const std::size_t start = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            ++at;
        }
        return at > start;
    };
    sign();
    if (!digits()) {
        return false;
    }
    if (at < text.size() && text[at] == '.') {
        ++at;
        if (!digits()) {
            return false;
        }
    }
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        ++at;
        sign();
        if (!digits()) {
            return false;
        }
    }
    return at == text.size();
}

// "nan", "inf" and "infinity" in any case, with an optional sign: they are
// read as what they say and left to the library, which refuses them.
bool IsNonFiniteWord(const std::string& text)
{
    std::string word = text.substr(!text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0);
    std::transform(word.begin(), word.end(), word.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return word == "nan" || word == "inf" || word == "infinity";
}

// The count given with --value; throws for text that is not a decimal number.
// The number is read the same whatever the locale. One too large for a double
// reads as an infinity, which the library refuses; one too small reads as 0.
double ParseValue(const std::string& text, const std::string& what = "--value")
{
    if (!IsDecimalNumber(text) && !IsNonFiniteWord(text)) {
        throw std::invalid_argument(what + " \"" + text + "\": not a decimal number (such as 12.5, -3 or 1e3)");
    }
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return cLocale != static_cast<locale_t>(nullptr) ? strtod_l(text.c_str(), nullptr, cLocale)
                                                     : std::strtod(text.c_str(), nullptr);
}

// Adds the pair; throws for a key the library would refuse when sending.
void AddPair(CVXMetricsw& metric, const std::string& what, const std::string& key, const std::string& value)
{
    using qel::tools::WideArgument;
    const std::u16string wideKey = WideArgument(what, key);
    const std::u16string defect = qel::DataPairKeyProblem(wideKey);
    if (!defect.empty()) {
        throw std::invalid_argument(what + ": " + Utf8(defect));
    }
    metric.AddDataPair(wideKey, WideArgument(what, value));
}

// Adds the KEY=VALUE pair; throws for one without "=" and for a key the
// library would refuse when sending.
void AddPair(CVXMetricsw& metric, const std::string& pair)
{
    const std::size_t equals = pair.find('=');
    if (equals == std::string::npos) {
        throw std::invalid_argument("--pair " + pair + ": expected KEY=VALUE");
    }
    AddPair(metric, "--pair " + pair, pair.substr(0, equals), pair.substr(equals + 1));
}

// True for "MM/DD/YYYY hh:mm:ss:mmm" naming a day of the calendar and a time
// of the day, such as 03/10/2006 14:05:09:250.
bool IsDateTimeText(const std::string& text)
{
    const std::string shape = "00/00/0000 00:00:00:000";
    if (text.size() != shape.size()) {
        return false;
    }
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == '0' ? (text[i] < '0' || text[i] > '9') : text[i] != shape[i]) {
            return false;
        }
    }
    const auto number = [&text](std::size_t at, std::size_t digits) { return std::stoi(text.substr(at, digits)); };
    const int month = number(0, 2);
    const int day = number(3, 2);
    const int year = number(6, 4);
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    const int monthDays[] = {31, leap ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month >= 1 && month <= 12 && day >= 1 && day <= monthDays[month - 1] && number(11, 2) <= 23 &&
           number(14, 2) <= 59 && number(17, 2) <= 59;
}

// The date-time text given (empty: the time of the send); throws for one
// that is not in the form of --date-time.
std::u16string DateTimeArgument(const std::string& what, const std::string& text)
{
    if (!text.empty() && !IsDateTimeText(text)) {
        throw std::invalid_argument(what + " \"" + text +
                                    "\": not a date-time MM/DD/YYYY hh:mm:ss:mmm (such as 03/10/2006 14:05:09:250)");
    }
    return qel::tools::WideArgument(what, text);
}

// Fills the metric from the options; throws for a bad value. Everything the
// tool can tell is wrong is found here, before anything is sent or run.
void Fill(CVXMetricsw& metric, const CSendOptions& options)
{
    using qel::tools::WideArgument;
    metric.SetDomain(ParseDomain(metric, options.domain));
    metric.SetSystem(WideArgument("--system", options.system));
    metric.SetInstance(WideArgument("--instance", options.instance));
    metric.SetContext(WideArgument("--context", options.context));
    metric.SetGroupContact(WideArgument("--group-contact", options.groupContact));
    metric.SetHostName(WideArgument("--host", options.host));
    metric.SetWorker(WideArgument("--worker", options.worker));
    if (!options.time) {
        metric.SetCountValue(ParseValue(options.value));
    }
    metric.SetDateTime(DateTimeArgument("--date-time", options.dateTime));
    for (const std::string& pair : options.pairs) {
        AddPair(metric, pair);
    }
    metric.SetTimeUnit(ParseUnit(options.unit));
}

// Fills the metric from one line of --batch; throws for a bad line, naming
// the member.
void FillFromLine(CVXMetricsw& metric, const std::string& line)
{
    using qel::tools::WideArgument;
    const qel::tools::CBatchMetric read = qel::tools::ReadBatchLine(line);
    metric.SetDomain(ParseDomain(metric, read.domain, "domain"));
    metric.SetSystem(WideArgument("system", read.system));
    metric.SetInstance(WideArgument("instance", read.instance));
    metric.SetContext(WideArgument("context", read.context));
    metric.SetGroupContact(WideArgument("groupContact", read.groupContact));
    metric.SetHostName(WideArgument("hostName", read.hostName));
    metric.SetWorker(WideArgument("worker", read.worker));
    metric.SetCountValue(ParseValue(read.count, "count"));
    metric.SetDateTime(DateTimeArgument("dateTime", read.dateTime));
    for (const auto& [key, value] : read.dataPairs) {
        AddPair(metric, "dataPairs member \"" + key + "\"", key, value);
    }
}

// Runs the command with the caller's standard streams and returns its exit
// status the way a shell reports it.
int RunCommand(const std::vector<std::string>& command)
{
    std::vector<char*> arguments;
    for (const std::string& argument : command) {
        arguments.push_back(const_cast<char*>(argument.c_str()));
    }
    arguments.push_back(nullptr);
    pid_t child = 0;
    const int error = posix_spawnp(&child, arguments[0], nullptr, nullptr, arguments.data(), environ);
    if (error != 0) {
        std::cerr << "vxmetrics-send: cannot run " << qel::tools::PrintableText(command[0]) << ": "
                  << std::strerror(error) << "\n";
        return -1;
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Writes each document the memory transport holds on standard output, one a
// line. False, with the reason on stderr, when standard output did not take
// them all.
bool PrintDocuments()
{
    // A reader that is gone fails the write with EPIPE, told as any other
    // failed write, instead of ending the tool by SIGPIPE. Whatever command
    // --time ran has ended by now, so none inherits the disposition.
    std::signal(SIGPIPE, SIG_IGN);
    errno = 0;
    bool written = true;
    for (const qel::messaging::SentMessage& message : qel::messaging::TakeSentMessages()) {
        const std::string line = Utf8(message.contents) + "\n";
        written = written && std::fwrite(line.data(), 1, line.size(), stdout) == line.size();
    }
    if (!written || std::fflush(stdout) != 0) {
        std::cerr << "vxmetrics-send: cannot write the document to standard output: "
                  << std::strerror(errno != 0 ? errno : EIO) << "\n";
        return false;
    }
    return true;
}

// Waits for delivery as long as the transport would at the end of the
// process, then ends the transport, so that what it could not deliver goes
// to its spool now and this tool can say whether the metric was kept. False
// when it was neither delivered nor kept (refused for good by the broker,
// say), with the cause on stderr.
bool ConfirmDelivery()
{
    const std::shared_ptr<qel::messaging::CTransport> transport = qel::messaging::CurrentTransport();
    const std::chrono::milliseconds bound = transport->ExitFlushBound();
    const qel::messaging::MessagingStats before = qel::messaging::GetStats();
    if (qel::messaging::Flush(bound)) {
        return true;
    }
    if (qel::messaging::GetStats().pending == 0) {
        // Nothing waits, and yet the flush failed: the metric was lost.
        std::cerr << "vxmetrics-send: the metric was not delivered: "
                  << qel::tools::PrintableText(qel::messaging::GetLastDeliveryError()) << "\n";
        return false;
    }
    const std::string waited =
        "waited " + std::to_string(bound.count()) + " ms for " + qel::tools::PrintableText(transport->WaitingFor());
    const std::string whyWaiting = qel::tools::PrintableText(qel::messaging::GetLastDeliveryError());
    transport->Shutdown(std::chrono::milliseconds(0));
    const qel::messaging::MessagingStats after = qel::messaging::GetStats();
    if (after.spooled > before.spooled) {
        std::cerr << "vxmetrics-send: delivery not yet confirmed (" << waited
                  << (whyWaiting.empty() ? "" : "; last error: " + whyWaiting)
                  << "); the metric is kept in the spool for vxmetrics-relay to deliver\n";
        return true;
    }
    const std::string why = qel::tools::PrintableText(qel::messaging::GetLastDeliveryError());
    std::cerr << "vxmetrics-send: the metric was not delivered (" << waited
              << "): " << (why.empty() ? "the transport did not confirm it" : why) << "\n";
    return false;
}

// Puts the transport of the options in use; 0, or the exit status for one
// that cannot be (a usage error, said on stderr).
int SelectTransport(const CSendOptions& options)
{
    try {
        if (options.print) {
            qel::messaging::UseTransport("memory:");
            qel::messaging::TakeSentMessages();
        } else if (!options.transport.empty()) {
            // As vxmetrics-relay refuses it for its target: it would end with
            // the tool, delivered nowhere.
            const qel::messaging::CTransportUrl parsed = qel::messaging::ParseTransportUrl(options.transport);
            if (parsed.scheme == "memory") {
                std::cerr << "vxmetrics-send: --transport " << qel::tools::PrintableText(parsed.masked)
                          << " keeps messages inside the tool's own process, which delivers them nowhere"
                             " (--print shows the document)\n";
                return exitUsage;
            }
            qel::messaging::UseTransport(options.transport);
        }
    } catch (const std::invalid_argument& e) {
        std::cerr << "vxmetrics-send: --transport: " << qel::tools::PrintableText(e.what()) << "\n";
        return exitUsage;
    }
    return 0;
}

// Sends one metric a line of the --batch file, all in this process; each
// line that fails is told with its number and why. 3 when any failed.
int SendBatch(const CSendOptions& options)
{
    std::ifstream file;
    std::istream* in = &std::cin;
    if (options.batch != "-") {
        file.open(options.batch, std::ios::binary);
        if (!file) {
            std::cerr << "vxmetrics-send: --batch " << qel::tools::PrintableText(options.batch) << ": "
                      << std::strerror(errno) << "\n";
            return exitUsage;
        }
        in = &file;
    }
    if (const int status = SelectTransport(options); status != 0) {
        return status;
    }
    std::uint64_t number = 0;
    std::uint64_t failed = 0;
    std::uint64_t sent = 0;
    for (std::string line; std::getline(*in, line);) {
        ++number;
        if (line.find_first_not_of(" \t\r") == std::string::npos) {
            continue; // a blank line holds no metric
        }
        std::string problem;
        try {
            CVXMetricsw metric(true);
            FillFromLine(metric, line);
            metric.SetUseExceptions(false);
            const qel::SendMetricsResultw result = metric.SendMetricsValue();
            if (!result.succeeded) {
                problem = "not sent: " + Utf8(result.errorMessage);
            }
        } catch (const qel::CVXExceptionw& e) {
            problem = Utf8(e.GetMessage());
        } catch (const std::exception& e) {
            problem = e.what();
        }
        if (problem.empty()) {
            ++sent;
        } else {
            ++failed;
            std::cerr << "vxmetrics-send: line " << number << ": " << qel::tools::PrintableText(problem) << "\n";
        }
    }
    if (in->bad()) {
        std::cerr << "vxmetrics-send: --batch " << qel::tools::PrintableText(options.batch)
                  << ": cannot read past line " << number << "\n";
        ++failed;
    }
    const bool handedOn = options.print ? PrintDocuments() : sent == 0 || ConfirmDelivery();
    if (failed > 0) {
        std::cerr << "vxmetrics-send: " << failed << " of the lines failed, " << sent << " sent\n";
    }
    return failed > 0 || !handedOn ? exitSendFailed : 0;
}

int Send(const CSendOptions& options)
{
    if (!options.batch.empty()) {
        return SendBatch(options);
    }
    if (const int status = SelectTransport(options); status != 0) {
        return status;
    }

    CVXMetricsw metric(true);
    try {
        Fill(metric, options);
    } catch (const qel::CVXExceptionw& e) {
        std::cerr << "vxmetrics-send: " << qel::tools::PrintableText(Utf8(e.GetMessage())) << "\n";
        return exitUsage;
    } catch (const std::exception& e) {
        std::cerr << "vxmetrics-send: " << qel::tools::PrintableText(e.what()) << "\n";
        return exitUsage;
    }
    metric.SetUseExceptions(false);

    int commandStatus = 0;
    qel::SendMetricsResultw result;
    if (options.time) {
        metric.Mark();
        commandStatus = RunCommand(options.command);
        if (commandStatus < 0) {
            return exitCannotRun;
        }
        result = metric.SendMetricsTime();
    } else {
        result = metric.SendMetricsValue();
    }
    if (!result.succeeded) {
        std::cerr << "vxmetrics-send: the metric was not sent: " << qel::tools::PrintableText(Utf8(result.errorMessage))
                  << "\n";
        // A command that failed says more than the metric that was lost.
        return options.time && commandStatus != 0 ? commandStatus : exitSendFailed;
    }
    if (options.print) {
        if (!PrintDocuments()) {
            return exitSendFailed;
        }
    } else if (!ConfirmDelivery()) {
        return options.time && commandStatus != 0 ? commandStatus : exitSendFailed;
    }
    return options.time ? commandStatus : 0;
}

} // namespace

int main(int argc, char** argv)
{
    CSendOptions options;
    CLI::App app{"Sends one metric to the metrics store.", "vxmetrics-send"};
    app.set_version_flag("--version", qel::tools::VersionLine("vxmetrics-send"));
    app.option_defaults()->always_capture_default();
    // A later flag overrides an earlier one, so scripts can add to a base line.
    app.footer("Examples:\n"
               "  vxmetrics-send --domain DATABASE --system orders --instance db1 --context rows \\\n"
               "                 --group-contact dba --value 12.5 --pair TABLE=order_lines\n"
               "  vxmetrics-send --domain UNIX --system backup --instance nightly --context duration \\\n"
               "                 --group-contact ops --time --unit s -- tar czf /tmp/etc.tgz /etc\n"
               "  vxmetrics-spool show --json | vxmetrics-send --batch -\n"
               "--batch takes one metric a line, a JSON object with the members vxmetrics-spool\n"
               "show --json prints: domain, system, instance, context, groupContact, count (a number\n"
               "or a string), and optionally hostName, worker, dateTime and dataPairs (an object of\n"
               "strings); destination, file, offset, id and replyAddress are left alone. Blank\n"
               "lines are skipped; each line that fails is told with its number.\n"
               "Exit status: 0 sent; 2 usage error (nothing is sent or run); 3 not sent (with\n"
               "--batch: a line or more not sent).\n"
               "With --time: the command's own status if it failed (127 if it cannot be run),\n"
               "else 0 sent, 3 not sent.");
    // Required for one metric; with --batch each line gives them instead.
    bool batch = false;
    for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        batch = batch || std::strcmp(argv[i], "--batch") == 0 || std::strncmp(argv[i], "--batch=", 8) == 0;
    }
    app.add_option("--domain", options.domain, "domain name (BACKEND, DATABASE, UNIX, ...) or its number 1-23")
        ->required(!batch)
        ->take_last();
    app.add_option("--system", options.system, "system measured")->required(!batch)->take_last();
    app.add_option("--instance", options.instance, "instance of the system")->required(!batch)->take_last();
    app.add_option("--context", options.context, "what was measured")->required(!batch)->take_last();
    app.add_option("--group-contact", options.groupContact, "group to contact about the metric")
        ->required(!batch)
        ->take_last();
    app.add_option("--host", options.host, "host name (optional)")->take_last();
    app.add_option("--worker", options.worker, "worker (optional)")->take_last();
    app.add_option("--value", options.value, "count value to send, a decimal number (needed without --time)")
        ->take_last();
    app.add_option("--date-time", options.dateTime, "date-time text, MM/DD/YYYY hh:mm:ss:mmm (default: now)")->take_last();
    app.add_option("--pair", options.pairs, "extra element KEY=VALUE; repeatable")->default_str("");
    app.add_option("--transport", options.transport,
                   "transport url (default: $QBUS_URL, else the file spool); not memory:")
        ->take_last();
    app.add_option("--batch", options.batch,
                   "send one metric a line of FILE (-: standard input), JSON as below, instead of the "
                   "REQUIRED options and --value")
        ->type_name("FILE")
        ->take_last();
    app.add_flag("--print", options.print, "print the document that would be sent; send nothing");
    app.add_flag("--time", options.time, "run COMMAND (after --) and send its elapsed time");
    app.add_option("--unit", options.unit, "unit of the elapsed time")->check(CLI::IsMember({"ms", "s", "min", "h"}));
    app.add_option("command", options.command, "with --time: the command and its arguments, after --")
        ->default_str("");

    try {
        app.parse(argc, argv);
        if (app.count("--batch") > 0) {
            for (const char* name : {"--domain", "--system", "--instance", "--context", "--group-contact", "--host",
                                     "--worker", "--value", "--date-time", "--pair", "--time", "--unit"}) {
                if (app.count(name) > 0) {
                    throw CLI::ValidationError("--batch", std::string("each line gives the metric; ") + name +
                                                              " cannot be given with it");
                }
            }
            if (!options.command.empty()) {
                throw CLI::ValidationError("--batch", "a command is only run with --time");
            }
            if (options.batch.empty()) {
                throw CLI::ValidationError("--batch", "give a file, or - for standard input");
            }
            return Send(options);
        }
        if (options.time && options.command.empty()) {
            throw CLI::ValidationError("--time", "needs a command after --");
        }
        if (!options.time && !options.command.empty()) {
            throw CLI::ValidationError("command", "a command is only run with --time");
        }
        if (options.time && app.count("--value") > 0) {
            throw CLI::ValidationError("--value", "--time sends the elapsed time, not a value");
        }
        if (!options.time && app.count("--value") == 0) {
            throw CLI::ValidationError("--value", "give the count to send, or --time and a command to time");
        }
    } catch (const CLI::ParseError& e) {
        return qel::tools::ParseErrorExit(app, e, exitUsage);
    }
    return Send(options);
}
