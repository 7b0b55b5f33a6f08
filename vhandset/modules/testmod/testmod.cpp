// The module loader's test module: one device, "probe", and records of its own loading,
// opening, closing and unloading, so that a test sees the library really come and go.
#include <cerrno>
#include <cstring>

#include "platform/hardware.h"
#include "vhandset/handset.h"

namespace {

constexpr const char* kKind = "hw_modules";

int probeClose(hw_device_t* device) {
    vhandset::record(kKind, "testmod " TESTMOD_VARIANT " close");
    delete device;
    return 0;
}

int testmodOpen(const hw_module_t* module, const char* name, hw_device_t** device) {
    if (std::strcmp(name, "probe") != 0) return -EINVAL;
    auto* d = new hw_device_t{HARDWARE_DEVICE_TAG, 1, const_cast<hw_module_t*>(module), probeClose};
    *device = d;
    vhandset::record(kKind, "testmod " TESTMOD_VARIANT " open %s", name);
    return 0;
}

hw_module_methods_t sMethods = {testmodOpen};

__attribute__((constructor)) void loaded() { vhandset::record(kKind, "testmod " TESTMOD_VARIANT " loaded"); }
__attribute__((destructor)) void unloaded() { vhandset::record(kKind, "testmod " TESTMOD_VARIANT " unloaded"); }

}  // namespace

extern "C" {
__attribute__((visibility("default"))) hw_module_t HAL_MODULE_INFO_SYM = {
    HARDWARE_MODULE_TAG, "virelkan_test", "loader test module (" TESTMOD_VARIANT ")", &sMethods, nullptr};
}
