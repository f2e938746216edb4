// Times and ages as the tools print them.
#ifndef QEL_TOOLS_TIMETEXT_H
#define QEL_TOOLS_TIMETEXT_H

#include <cstdint>
#include <ctime>
#include <string>

namespace qel::tools {

// An age in its two largest units: "45s", "12m 5s", "3h 2m", "2d 4h". A
// negative age (a clock set back) is "0s".
std::string AgeText(std::int64_t seconds);

// `time` in UTC as ISO 8601: "2001-09-09T01:46:40Z".
std::string UtcTimeText(std::time_t time);

} // namespace qel::tools

#endif
