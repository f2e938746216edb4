#include "moduleloader.h"

#include <dlfcn.h>

#include <array>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>

// Set by the build: which modules it made, whether they are linked in, and
// the version a module must come from.
#if !defined(VXMETRICS_WITH_MQTT) || !defined(VXMETRICS_WITH_AMQP) || !defined(VXMETRICS_MODULES_LINKED) || \
    !defined(VXMETRICS_MODULE_VERSION)
#error "VXMETRICS_WITH_MQTT, VXMETRICS_WITH_AMQP, VXMETRICS_MODULES_LINKED and VXMETRICS_MODULE_VERSION must be set"
#endif

#if VXMETRICS_MODULES_LINKED && VXMETRICS_WITH_MQTT
VXMETRICS_MODULE_ENTRY const qel::platform::CModuleHeader* qel_vxmetrics_mqtt_module_v1();
#define VXMETRICS_MQTT_ENTRY &qel_vxmetrics_mqtt_module_v1
#else
#define VXMETRICS_MQTT_ENTRY nullptr
#endif
#if VXMETRICS_MODULES_LINKED && VXMETRICS_WITH_AMQP
VXMETRICS_MODULE_ENTRY const qel::platform::CModuleHeader* qel_vxmetrics_amqp_module_v1();
#define VXMETRICS_AMQP_ENTRY &qel_vxmetrics_amqp_module_v1
#else
#define VXMETRICS_AMQP_ENTRY nullptr
#endif

namespace qel::platform {

namespace {

using CEntry = const CModuleHeader* (*)();

struct CKnownModule {
    const char* name;     // as LoadModule takes it, and in the file's name
    const char* protocol; // as texts name it
    const char* option;   // the build option that makes it
    bool built;
    CEntry linked; // the entry point when linked in
};

constexpr std::array<CKnownModule, 2> knownModules{{
    {"mqtt", "MQTT", "VXMETRICS_WITH_MQTT", VXMETRICS_WITH_MQTT != 0, VXMETRICS_MQTT_ENTRY},
    {"amqp", "AMQP", "VXMETRICS_WITH_AMQP", VXMETRICS_WITH_AMQP != 0, VXMETRICS_AMQP_ENTRY},
}};

struct CLoader {
    std::mutex mutex;
    // Under `mutex`: each known module once loaded.
    std::array<const CModuleHeader*, knownModules.size()> loaded{};
};

// Never destroyed: a transport may be made during exit.
CLoader& Loader()
{
    static CLoader* loader = [] {
        EnsureForkSafety();
        return new CLoader;
    }();
    return *loader;
}

[[noreturn]] void Refuse(const CKnownModule& module, const std::string& why)
{
    throw std::invalid_argument(std::string("the ") + module.protocol + " transport " + why);
}

#if !VXMETRICS_MODULES_LINKED
// The folder, with its '/', of the shared object this code is part of, as
// the dynamic loader found it: the build folder or the installed libdir.
std::string OwnFolder()
{
    static const char anchor = 0;
    Dl_info info{};
    if (dladdr(&anchor, &info) == 0 || info.dli_fname == nullptr) {
        return std::string();
    }
    const std::string path = info.dli_fname;
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Opens the module's shared object for the life of the process and calls its
// entry point.
const CModuleHeader* Open(const CKnownModule& module, std::string& path)
{
    path = OwnFolder() + "libvxmetrics-" + module.name + ".so.1";
    dlerror();
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (handle == nullptr) {
        const char* why = dlerror();
        Refuse(module, "needs its module " + path + ", which cannot be loaded: " + (why != nullptr ? why : "no reason given"));
    }
    const std::string entryName = std::string("qel_vxmetrics_") + module.name + "_module_v1";
    void* entry = dlsym(handle, entryName.c_str());
    if (entry == nullptr) {
        const char* why = dlerror();
        Refuse(module, "cannot use its module " + path + ": " + (why != nullptr ? why : "no entry point " + entryName));
    }
    CEntry function = nullptr;
    static_assert(sizeof function == sizeof entry, "a function's address must fit in a data pointer");
    std::memcpy(&function, &entry, sizeof function);
    return function();
}
#endif

const CModuleHeader& Load(const CKnownModule& module)
{
    if (!module.built) {
        Refuse(module, std::string("is not part of this build of vxmetrics (built with ") + module.option + "=OFF)");
    }
    std::string path = "linked into this program";
#if VXMETRICS_MODULES_LINKED
    const CModuleHeader* header = module.linked();
#else
    const CModuleHeader* header = Open(module, path);
#endif
    if (header == nullptr || header->abi != moduleAbi) {
        Refuse(module, "cannot use its module " + path + ": it was made for another interface of the library (" +
                           (header == nullptr ? std::string("none") : std::to_string(header->abi)) + ", not " +
                           std::to_string(moduleAbi) + ")");
    }
    if (std::strcmp(header->version, VXMETRICS_MODULE_VERSION) != 0) {
        Refuse(module, "cannot use its module " + path + ": it comes from vxmetrics " + header->version +
                           ", the library from " + VXMETRICS_MODULE_VERSION);
    }
    return *header;
}

} // namespace

const CModuleHeader& LoadModule(const char* name)
{
    for (std::size_t index = 0; index < knownModules.size(); ++index) {
        if (std::strcmp(knownModules[index].name, name) != 0) {
            continue;
        }
        CLoader& loader = Loader();
        const std::lock_guard<std::mutex> lock(loader.mutex);
        if (loader.loaded[index] == nullptr) {
            const CModuleHeader& header = Load(knownModules[index]);
            loader.loaded[index] = &header;
        }
        return *loader.loaded[index];
    }
    throw std::invalid_argument(std::string("no module of vxmetrics is called \"") + name + "\"");
}

// Takes the loader's lock around a fork, so that no load is under way in the
// child. The modules themselves keep nothing that a fork must mind: what a
// child may do with a client is the delivery core's rule.
static CForkHooks LoadedModulesForkHooks()
{
    return {[] { Loader().mutex.lock(); }, [] { Loader().mutex.unlock(); }, [] { Loader().mutex.unlock(); }};
}
const platform::CForkHooksRegistration loadedModulesForkHooksRegistered{forkOrderModuleLoader, LoadedModulesForkHooks()};

} // namespace qel::platform
