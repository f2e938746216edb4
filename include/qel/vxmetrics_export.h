// Symbol visibility for the metrics library. The library is built with hidden
// visibility; only what is marked here is part of its binary interface.
#ifndef QEL_VXMETRICS_EXPORT_H
#define QEL_VXMETRICS_EXPORT_H

#include <qel/vxlanguage.h>

#if defined(_WIN32)
#  if defined(VXMETRICS_BUILDING)
#    define VXMETRICS_API __declspec(dllexport)
#  else
#    define VXMETRICS_API __declspec(dllimport)
#  endif
#elif defined(__GNUC__)
#  define VXMETRICS_API __attribute__((visibility("default")))
#else
#  define VXMETRICS_API
#endif

#endif
