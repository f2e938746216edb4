// The line each tool prints for --version: its name and the project's version.
#ifndef QEL_TOOLS_TOOLVERSION_H
#define QEL_TOOLS_TOOLVERSION_H

#include <string>

namespace qel::tools {

// "vxmetrics-send 1.0.0"; the version comes from the build (project()).
inline std::string VersionLine(const std::string& tool) { return tool + " " + VXMETRICS_VERSION; }

} // namespace qel::tools

#endif
