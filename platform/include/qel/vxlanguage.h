// The language of the public headers: C++17 or newer. The library leaves the
// standard to the application, and says here when it is too old instead of
// failing somewhere inside a header.
#ifndef QEL_VXLANGUAGE_H
#define QEL_VXLANGUAGE_H

#if defined(_MSVC_LANG)
#  if _MSVC_LANG < 201703L
#    error "vxmetrics needs C++17 or newer: compile with /std:c++17 or a later standard"
#  endif
#elif __cplusplus < 201703L
#  error "vxmetrics needs C++17 or newer: compile with -std=c++17 or a later standard"
#endif

#endif
