// The spool a tool looks at: a folder given on the command line, or the one
// the library stores into by default.
#ifndef QEL_TOOLS_SPOOLFOLDER_H
#define QEL_TOOLS_SPOOLFOLDER_H

#include <string>

namespace qel::tools {

// The default spool as the library finds it ($XDG_STATE_HOME/vxmetrics/spool,
// else ~/.local/state/vxmetrics/spool); empty when there is no home folder.
std::string DefaultSpoolFolder();

} // namespace qel::tools

#endif
