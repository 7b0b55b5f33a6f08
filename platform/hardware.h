// The platform's hardware module loader: a module is a shared library that exports one module
// record; its open operation hands out devices, each beginning with the common device header.
#pragma once
#include <cstdint>

// Every module record and every device record begins with its tag, so that the loader and the
// modules refuse a symbol or a pointer that is not what it claims to be.
constexpr uint32_t HARDWARE_MODULE_TAG = 0x564d4f44;  // "VMOD"
constexpr uint32_t HARDWARE_DEVICE_TAG = 0x56444556;  // "VDEV"

// The symbol a module library exports its record under.
#define HAL_MODULE_INFO_SYM HMI
#define HAL_MODULE_INFO_SYM_AS_STR "HMI"

struct hw_module_t;
struct hw_device_t;

struct hw_module_methods_t {
    // Opens the device called name; 0 and the device in *device on success.
    int (*open)(const hw_module_t* module, const char* name, hw_device_t** device);
};

// A module's record. Modules with more operations embed it first, as `common`.
struct hw_module_t {
    uint32_t tag;  // HARDWARE_MODULE_TAG
    const char* id;
    const char* name;
    hw_module_methods_t* methods;
    void* dso;  // the loaded library's handle, set by the loader; dlclose(dso) unloads the module
};

// The common header every device record begins with, as `common`.
struct hw_device_t {
    uint32_t tag;  // HARDWARE_DEVICE_TAG
    uint32_t version;
    hw_module_t* module;
    int (*close)(hw_device_t* device);
};

// Finds and loads the module called id; 0 and the module in *module on success, a negative errno
// otherwise (-ENOENT when no library of that id is installed).
int hw_get_module(const char* id, const hw_module_t** module);
