// Symbol visibility for the support types that travel with the library.
// The library is built with hidden visibility; only what is marked here is
// part of the binary interface.
#ifndef QEL_VXPLATFORM_EXPORT_H
#define QEL_VXPLATFORM_EXPORT_H

#include <qel/vxlanguage.h>

#if defined(_WIN32)
#  if defined(VXMETRICS_BUILDING)
#    define VXPLATFORM_API __declspec(dllexport)
#  else
#    define VXPLATFORM_API __declspec(dllimport)
#  endif
#elif defined(__GNUC__)
#  define VXPLATFORM_API __attribute__((visibility("default")))
#else
#  define VXPLATFORM_API
#endif

#endif
