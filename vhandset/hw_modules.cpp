// The hardware module loader of the virtual handset: finds a module's library under the root's
// library directories by the variant properties, as a handset does, and really loads it.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <unistd.h>

#include "platform/hardware.h"
#include "platform/properties.h"
#include "vhandset/handset.h"
#include "vhandset/library.h"
#include "vhandset/settings.h"

namespace {

// Searched in this order: a library named after the first variant property that is set and
// has one wins; "<id>.default.so" is the last resort.
constexpr const char* kVariantKeys[] = {"ro.hardware", "ro.product.board", "ro.board.platform", "ro.arch"};
constexpr const char* kModuleDirs[] = {"/system/lib/hw", "/vendor/lib/hw"};
constexpr const char* kRecordKind = "hw_modules";
// "load_status ID N": the loader answers N for module ID (of either sign), as a handset's loader
// that fails in its own way.
constexpr const char* kControlFile = "/virtual/hw_modules";

// The status set for id, when there is one.
bool forcedStatus(const char* id, int* status) {
    for (const auto& line : vhandset::settingLines(kControlFile)) {
        if (line.words.size() < 3 || line.words[0] != "load_status" || line.words[1] != id) continue;
        return vhandset::settingNumber(kControlFile, line.number, line.words[2], "load_status", INT32_MIN, INT32_MAX,
                                       status);
    }
    return false;
}

bool findLibrary(const char* id, const char* variant, std::string* handsetPath) {
    for (const char* dir : kModuleDirs) {
        std::string path = std::string(dir) + "/" + id + "." + variant + ".so";
        if (::access(vhandset::hostPath(path.c_str()).c_str(), R_OK) == 0) {
            *handsetPath = path;
            return true;
        }
    }
    return false;
}

int load(const char* id, const std::string& handsetPath, const hw_module_t** module) {
    std::string why;
    void* dso = vhandset::openLibrary(handsetPath.c_str(), RTLD_NOW | RTLD_LOCAL, &why);
    if (!dso) {
        vhandset::record(kRecordKind, "load %s failed: %s", handsetPath.c_str(), why.c_str());
        return -EINVAL;
    }
    auto* hmi = static_cast<hw_module_t*>(::dlsym(dso, HAL_MODULE_INFO_SYM_AS_STR));
    if (!hmi || hmi->tag != HARDWARE_MODULE_TAG || !hmi->id || std::strcmp(hmi->id, id) != 0) {
        if (hmi && hmi->tag == HARDWARE_MODULE_TAG && hmi->id)
            vhandset::record(kRecordKind, "load %s refused: its module record is for id %.64s, not %s",
                             handsetPath.c_str(), hmi->id, id);
        else
            vhandset::record(kRecordKind, "load %s refused: no module record for id %s", handsetPath.c_str(), id);
        ::dlclose(dso);
        return -EINVAL;
    }
    hmi->dso = dso;
    *module = hmi;
    vhandset::record(kRecordKind, "load %s", handsetPath.c_str());
    return 0;
}

}  // namespace

int hw_get_module(const char* id, const hw_module_t** module) {
    if (!id || !module) return -EINVAL;
    int status = 0;
    if (forcedStatus(id, &status)) {
        vhandset::record(kRecordKind, "load %s: status %d", id, status);
        return status;
    }
    std::string path;
    for (const char* key : kVariantKeys) {
        char variant[PROPERTY_VALUE_MAX];
        if (property_get(key, variant, nullptr) > 0 && findLibrary(id, variant, &path))
            return load(id, path, module);
    }
    if (findLibrary(id, "default", &path)) return load(id, path, module);
    vhandset::record(kRecordKind, "load %s: not found", id);
    return -ENOENT;
}
