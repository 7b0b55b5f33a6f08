// The virtual handset's sensors module: its sensor list comes from virtual/sensors, and the poll
// device switches each sensor as that list says. Every call is recorded as kind "sensors".
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <sstream>
#include <string>
#include <vector>

#include "platform/sensors.h"
#include "vhandset/handset.h"
#include "vhandset/settings.h"

namespace {

constexpr const char* kKind = "sensors";
constexpr const char* kSettingsFile = "/virtual/sensors";
constexpr const char* kVendor = "Vexo";
constexpr long long kTypeMin = 1, kTypeMax = INT32_MAX;  // the platform's types, then the vendors' from 65536

// Built on the first get_sensors_list of this load and kept while the library is loaded, as
// the platform's list is; the library is reloaded for every open, so each open reads afresh.
struct SensorList {
    bool read = false;
    int openError = 0;  // "open_error ERRNO": opening the poll device fails with -ERRNO
    std::deque<std::string> names;
    std::vector<sensor_t> sensors;
    std::vector<int> activateResults;  // what switching each sensor on answers
};
SensorList* sList = nullptr;

// One sensor per line: TYPE HANDLE ACTIVATE NAME, where ACTIVATE is "ok" or the negative result.
// A line with a bad number is reported and left out.
SensorList& list() {
    if (sList == nullptr) sList = new SensorList;
    if (sList->read) return *sList;
    sList->read = true;
    int number = 0;
    for (const auto& raw : vhandset::readLines(kSettingsFile)) {
        ++number;
        std::string line = vhandset::trim(raw);
        if (line.empty() || line[0] == '#') continue;
        std::istringstream in(line);
        std::string first, handleWord, activate, name;
        in >> first;
        if (first == "open_error") {
            std::string err, extra;
            if (!(in >> err) || (in >> extra))
                vhandset::settingError(kSettingsFile, number, "open_error is open_error ERRNO");
            else
                vhandset::settingNumber(kSettingsFile, number, err, "errno", vhandset::kErrnoMin, vhandset::kErrnoMax,
                                        &sList->openError);
            continue;
        }
        if (!(in >> handleWord >> activate)) {
            vhandset::settingError(kSettingsFile, number, "a sensor is TYPE HANDLE ACTIVATE NAME");
            continue;
        }
        int type = 0, handle = 0, result = 0;
        if (!vhandset::settingNumber(kSettingsFile, number, first, "type", kTypeMin, kTypeMax, &type) ||
            !vhandset::settingNumber(kSettingsFile, number, handleWord, "handle", INT32_MIN, INT32_MAX, &handle) ||
            (activate != "ok" &&
             !vhandset::settingNumber(kSettingsFile, number, activate, "activate result", INT32_MIN, INT32_MAX, &result)))
            continue;
        std::getline(in, name);
        sList->names.push_back(vhandset::trim(name));
        sensor_t s{};
        s.name = sList->names.back().c_str();
        s.vendor = kVendor;
        s.version = 1;
        s.handle = handle;
        s.type = type;
        s.maxRange = 1.0f;
        s.resolution = 1.0f;
        s.power = 0.1f;
        sList->sensors.push_back(s);
        sList->activateResults.push_back(result);
    }
    return *sList;
}

int getSensorsList(sensors_module_t*, const sensor_t** out) {
    SensorList& l = list();
    *out = l.sensors.data();
    vhandset::record(kKind, "get_sensors_list %zu", l.sensors.size());
    return static_cast<int>(l.sensors.size());
}

int activate(sensors_poll_device_t*, int handle, int enabled) {
    SensorList& l = list();
    int result = -EINVAL;  // no sensor has that handle
    for (size_t i = 0; i < l.sensors.size(); ++i) {
        if (l.sensors[i].handle != handle) continue;
        result = enabled ? l.activateResults[i] : 0;
        break;
    }
    vhandset::record(kKind, "activate handle=%d enabled=%d -> %d", handle, enabled, result);
    return result;
}

int setDelay(sensors_poll_device_t*, int handle, int64_t ns) {
    vhandset::record(kKind, "setDelay handle=%d ns=%lld", handle, static_cast<long long>(ns));
    return 0;
}

int closePoll(hw_device_t* device) {
    vhandset::record(kKind, "close poll");
    delete reinterpret_cast<sensors_poll_device_t*>(device);
    return 0;
}

int openSensors(const hw_module_t* module, const char* name, hw_device_t** device) {
    if (std::strcmp(name, SENSORS_HARDWARE_POLL) != 0) {
        vhandset::record(kKind, "open %s: no such device", name);
        return -EINVAL;
    }
    if (int err = list().openError) {
        vhandset::record(kKind, "open %s: error %d", name, -err);
        return -err;
    }
    auto* poll = new sensors_poll_device_t{};
    poll->common = {HARDWARE_DEVICE_TAG, 1, const_cast<hw_module_t*>(module), closePoll};
    poll->activate = activate;
    poll->setDelay = setDelay;
    *device = &poll->common;
    vhandset::record(kKind, "open %s", name);
    return 0;
}

hw_module_methods_t sMethods = {openSensors};

__attribute__((constructor)) void loaded() { vhandset::record(kKind, "module loaded"); }
__attribute__((destructor)) void unloaded() {
    delete sList;
    vhandset::record(kKind, "module unloaded");
}

}  // namespace

extern "C" {
__attribute__((visibility("default"))) sensors_module_t HAL_MODULE_INFO_SYM = {
    {HARDWARE_MODULE_TAG, SENSORS_HARDWARE_MODULE_ID, "virtual handset sensors", &sMethods, nullptr},
    getSensorsList};
}
