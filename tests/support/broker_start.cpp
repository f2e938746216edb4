#include "support/broker_start.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace qel::testing {

namespace {

// Picks that collide with another program twice in a row are rare already.
constexpr int startAttempts = 4;

} // namespace

bool TellsAddressInUse(const std::string& text)
{
    std::string lower(text.size(), ' ');
    std::transform(text.begin(), text.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower.find("address already in use") != std::string::npos || lower.find("eaddrinuse") != std::string::npos;
}

void StartMovingOffTakenPorts(const std::function<void()>& start, const std::function<void()>& repick)
{
    for (int attempt = 1;; ++attempt) {
        try {
            start();
            return;
        } catch (const std::runtime_error& error) {
            if (attempt == startAttempts || !TellsAddressInUse(error.what())) {
                throw;
            }
        }
        repick();
    }
}

} // namespace qel::testing
