/*
 * Lets CLI11 write into two buffers instead of the streams, so that its error text can be escaped
 * line by line first.
 */
#include "parseerrorexit.h"

#include "printabletext.h"

#include <iostream>
#include <sstream>
#include <string>

namespace qel::tools {

int ParseErrorExit(const CLI::App& app, const CLI::ParseError& error, int usageStatus, const std::string& errorPrefix)
{
    std::ostringstream out;
    std::ostringstream err;
    const int status = app.exit(error, out, err);
    std::cout << out.str() << std::flush;
    std::istringstream lines(err.str());
    for (std::string line; std::getline(lines, line);) {
        std::cerr << errorPrefix << PrintableText(line) << "\n";
    }
    // Every nonzero code of CLI11 becomes the one usage status.
    return status == 0 ? 0 : usageStatus;
}

} // namespace qel::tools
