// The virtual handset's lights module: the LCD backlight, the keyboard light and the buttons
// light, each driving its sysfs brightness file under the root. virtual/lights can make a
// device missing or refusing; every call is recorded as kind "lights".
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/lights.h"
#include "vhandset/handset.h"
#include "vhandset/settings.h"

namespace {

constexpr const char* kKind = "lights";
constexpr const char* kSettingsFile = "/virtual/lights";

const struct {
    const char* name;
    const char* brightnessFile;
} kLights[] = {
    {LIGHT_ID_BACKLIGHT, "/sys/class/backlight/vexo_backlight/brightness"},
    {LIGHT_ID_KEYBOARD, "/sys/class/leds/keyboard-backlight/brightness"},
    {LIGHT_ID_BUTTONS, "/sys/class/leds/button-backlight/brightness"},
};

struct Light {
    light_device_t device;  // first, so that the device pointer is the light's
    const char* name;
    const char* brightnessFile;
};

// What virtual/lights says of a device: "present" (also when it says nothing), "missing", or
// "refuses ERRNO". A refusal with a bad errno is reported and passed over.
std::string setting(const char* name, int* err) {
    *err = 0;
    int number = 0;
    for (const auto& raw : vhandset::readLines(kSettingsFile)) {
        ++number;
        std::string line = vhandset::trim(raw);
        size_t gap = line.find(' ');
        if (line.empty() || line[0] == '#' || line.compare(0, gap, name) != 0) continue;
        std::string value = gap == std::string::npos ? "" : vhandset::trim(line.substr(gap + 1));
        if (value == "refuses" || value.compare(0, 8, "refuses ") == 0) {
            std::string errnoWord = vhandset::trim(value.substr(7));
            if (errnoWord.empty() || errnoWord.find_first_of(" \t") != std::string::npos)
                vhandset::settingError(kSettingsFile, number, "a refusal is NAME refuses ERRNO");
            else if (vhandset::settingNumber(kSettingsFile, number, errnoWord, "errno", vhandset::kErrnoMin,
                                             vhandset::kErrnoMax, err))
                return "refuses";
            continue;
        }
        return value;
    }
    return "present";
}

// The perceived brightness of the colour, as the backlight drivers take it.
int brightnessOf(uint32_t color) {
    uint32_t r = (color >> 16) & 0xFF, g = (color >> 8) & 0xFF, b = color & 0xFF;
    return static_cast<int>((77 * r + 150 * g + 29 * b) >> 8);
}

int setLight(light_device_t* dev, const light_state_t* state) {
    Light* light = reinterpret_cast<Light*>(dev);
    char fields[160];
    std::snprintf(fields, sizeof fields, "color=0x%08x flashMode=%d flashOnMS=%d flashOffMS=%d brightnessMode=%d",
                  state->color, state->flashMode, state->flashOnMS, state->flashOffMS, state->brightnessMode);
    int err = 0;
    if (setting(light->name, &err) == "refuses") {
        vhandset::record(kKind, "set_light %s %s refused %d", light->name, fields, -err);
        return -err;
    }
    int brightness = brightnessOf(state->color);
    if (!vhandset::writeFile(light->brightnessFile, std::to_string(brightness) + "\n")) {
        vhandset::record(kKind, "set_light %s %s failed: cannot write %s", light->name, fields, light->brightnessFile);
        return -EIO;
    }
    // What the other lights show at this moment, so that the order of switching is on record.
    std::string others;
    for (const auto& l : kLights) {
        if (l.name == light->name) continue;
        std::string value;
        if (!vhandset::readFile(l.brightnessFile, &value)) value = "none";
        others += std::string(" ") + l.name + "=" + vhandset::trim(value.substr(0, value.find('\n')));
    }
    vhandset::record(kKind, "set_light %s %s brightness=%d; others%s", light->name, fields, brightness,
                     others.c_str());
    return 0;
}

int closeLight(hw_device_t* dev) {
    Light* light = reinterpret_cast<Light*>(dev);
    vhandset::record(kKind, "close %s", light->name);
    delete light;
    return 0;
}

int openLights(const hw_module_t* module, const char* name, hw_device_t** device) {
    for (const auto& l : kLights) {
        if (std::strcmp(name, l.name) != 0) continue;
        int err = 0;
        if (setting(name, &err) == "missing") {
            vhandset::record(kKind, "open %s: missing", name);
            return -ENODEV;
        }
        Light* light = new Light{};
        light->device.common = {HARDWARE_DEVICE_TAG, 1, const_cast<hw_module_t*>(module), closeLight};
        light->device.set_light = setLight;
        light->name = l.name;
        light->brightnessFile = l.brightnessFile;
        *device = &light->device.common;
        vhandset::record(kKind, "open %s", name);
        return 0;
    }
    vhandset::record(kKind, "open %s: no such light", name);
    return -EINVAL;
}

hw_module_methods_t sMethods = {openLights};

__attribute__((constructor)) void loaded() { vhandset::record(kKind, "module loaded"); }
__attribute__((destructor)) void unloaded() { vhandset::record(kKind, "module unloaded"); }

}  // namespace

extern "C" {
__attribute__((visibility("default"))) hw_module_t HAL_MODULE_INFO_SYM = {
    HARDWARE_MODULE_TAG, LIGHTS_HARDWARE_MODULE_ID, "virtual handset lights", &sMethods, nullptr};
}
