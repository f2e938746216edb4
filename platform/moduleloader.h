// The broker clients live in modules of their own, so that a process that
// sends only to file:, memory: or stdout: never loads libmosquitto,
// rabbitmq-c or OpenSSL. A shared build loads a module when a url first
// names its protocol: libvxmetrics-NAME.so.1 from the folder that holds
// libvxmetrics.so.1, for the life of the process. A static build (and the
// internal library of the tests and tools) has the modules it was configured
// with linked in, and no loading.
#ifndef QEL_PLATFORM_MODULELOADER_H
#define QEL_PLATFORM_MODULELOADER_H

#include "forksafety.h"

namespace qel::platform {

// Raised whenever what a module and the library hand each other changes.
constexpr unsigned moduleAbi = 2;

// What every module's entry point returns first; the rest of what it gives
// is the module's own (messaging/core/brokerclientmodule.h).
struct CModuleHeader {
    unsigned abi;        // moduleAbi of the build that made the module
    const char* version; // the project version of that build
};

// The module called `name` ("mqtt", "amqp"), loaded on first use. Throws
// std::invalid_argument naming the module and why when it was left out of
// this build, cannot be loaded (missing, or a library it needs is: the
// dynamic loader's reason), or comes from another build.
const CModuleHeader& LoadModule(const char* name);

} // namespace qel::platform

// Each module's entry point, by a name of C linkage that the loader looks up:
// qel_vxmetrics_NAME_module_v1. Exported from a module's shared object only.
#if defined(VXMETRICS_MODULE_SHARED_OBJECT)
#define VXMETRICS_MODULE_ENTRY extern "C" __attribute__((visibility("default")))
#else
#define VXMETRICS_MODULE_ENTRY extern "C"
#endif

#endif
