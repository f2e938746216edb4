/*
 * Retries a broker's start when its failure text shows that a port was taken. The text is the only
 * sign used, compared in lower case.
 */
#include "support/broker_start.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <stdexcept>

namespace qel::testing {

bool TellsAddressInUse(const std::string& text)
{
    std::string lower(text.size(), ' ');
    std::transform(text.begin(), text.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower.find("address already in use") != std::string::npos || lower.find("eaddrinuse") != std::string::npos;
}

void StartMovingOffTakenPorts(const std::function<void()>& start, const std::function<void()>& repick, int attempts)
{
    for (int attempt = 1;; ++attempt) {
        try {
            start();
            return;
        } catch (const std::runtime_error& error) {
            // With 4 attempts, the fourth failure is thrown on whatever its text, so repick runs
            // three times at most and each repick is followed by a start.
            if (attempt >= attempts || !TellsAddressInUse(error.what())) {
                throw;
            }
        }
        std::fprintf(stderr, "[ fixture  ] a broker's port was taken meanwhile; it starts again (attempt %d)\n",
                     attempt + 1);
        repick();
    }
}

} // namespace qel::testing
