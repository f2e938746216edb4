/*
 * Asks the terminal for its width first, then $COLUMNS, then settles for 80.
 */
#include "service/terminalwidth.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>

namespace qel::platform {

bool IsTerminal(int file) { return isatty(file) != 0; }

std::size_t TerminalColumns(int file)
{
    winsize size{};
    if (ioctl(file, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        return size.ws_col;
    }
    if (const char* columns = std::getenv("COLUMNS"); columns != nullptr) {
        char* end = nullptr;
        const unsigned long value = std::strtoul(columns, &end, 10);
        // The whole text must be a number from 1 to 9999: "120" is taken, while "120x", "0" and an
        // empty text fall through to 80.
        if (end != columns && *end == '\0' && value > 0 && value < 10000) {
            return value;
        }
    }
    return 80;
}

} // namespace qel::platform
