// How a tool ends when its command line does not parse, or asks for --help
// or --version.
#ifndef QEL_TOOLS_PARSEERROREXIT_H
#define QEL_TOOLS_PARSEERROREXIT_H

#include <CLI/CLI.hpp>

#include <string>

namespace qel::tools {

// Writes what CLI11 says for `error` (the help or version asked for on
// standard output; an error on standard error, each line as PrintableText
// shows it, since it quotes the values given, after `errorPrefix`) and
// returns the tool's exit status: 0 for help and version, else
// `usageStatus`.
int ParseErrorExit(const CLI::App& app, const CLI::ParseError& error, int usageStatus,
                   const std::string& errorPrefix = std::string());

} // namespace qel::tools

#endif
