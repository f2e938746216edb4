// How many columns the terminal on a file descriptor shows: its window size
// (TIOCGWINSZ), else $COLUMNS, else 80.
#ifndef QEL_PLATFORM_SERVICE_TERMINALWIDTH_H
#define QEL_PLATFORM_SERVICE_TERMINALWIDTH_H

#include <cstddef>

namespace qel::platform {

bool IsTerminal(int file);
std::size_t TerminalColumns(int file);

} // namespace qel::platform

#endif
