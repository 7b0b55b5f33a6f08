// The virtual handset's FM receiver module: one device, "fm", whose tune and controls are
// recorded as kind "fm"; tuned to a station of virtual/fm while switched on, it hears that
// station's tone (vhandset/fm.h).
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/fm.h"
#include "vhandset/fm.h"
#include "vhandset/handset.h"
#include "vhandset/settings.h"

namespace {

constexpr const char* kKind = "fm";
constexpr const char* kSettingsFile = "/virtual/fm";
constexpr long long kMaxToneHz = 24000;  // half the output's highest sample rate

struct Settings {
    int tuneError = 0;
    int openError = 0;
    bool noClose = false;
};

// A line with a bad number is reported and left out.
Settings settings() {
    Settings s;
    for (const auto& line : vhandset::settingLines(kSettingsFile)) {
        const std::string& key = line.words[0];
        int* err = key == "tune_error" ? &s.tuneError : key == "open_error" ? &s.openError : nullptr;
        if (key == "no_close") s.noClose = true;
        if (err == nullptr) continue;
        if (line.words.size() != 2) vhandset::settingError(kSettingsFile, line.number, key + " needs one errno");
        else vhandset::settingNumber(kSettingsFile, line.number, line.words[1], "errno", vhandset::kErrnoMin,
                                     vhandset::kErrnoMax, err);
    }
    return s;
}

// The tone of the station on frequency; 0 when nothing is on the air there.
int stationTone(int32_t frequency) {
    for (const auto& line : vhandset::settingLines(kSettingsFile)) {
        if (line.words[0] != "station") continue;
        int f = 0, tone = 0;
        if (line.words.size() != 3) {
            vhandset::settingError(kSettingsFile, line.number, "a station is station FREQUENCY TONE_HZ");
            continue;
        }
        if (vhandset::settingNumber(kSettingsFile, line.number, line.words[1], "frequency", 1, INT32_MAX, &f) &&
            vhandset::settingNumber(kSettingsFile, line.number, line.words[2], "tone", 0, kMaxToneHz, &tone) &&
            f == frequency)
            return tone;
    }
    return 0;
}

struct Receiver {
    fm_device_t device;  // first, so that the device pointer is the receiver's
    int32_t enable = 0;
    int32_t volume = 0;
    int32_t frequency = 0;
};
Receiver* sOpen = nullptr;  // the one open receiver; its sound stops when it goes

void updateTone(const Receiver& r) { vhandset::fm::setReceiverTone(r.enable ? stationTone(r.frequency) : 0); }

Receiver* receiver(fm_device_t* dev) { return reinterpret_cast<Receiver*>(dev); }

int getControl(fm_device_t* dev, uint32_t id, int32_t* value) {
    Receiver* r = receiver(dev);
    if (id == FM_CID_PRIVATE_ENABLE) *value = r->enable;
    else if (id == V4L2_CID_AUDIO_VOLUME) *value = r->volume;
    else return -EINVAL;
    return 0;
}

int tune(fm_device_t* dev, int32_t frequency) {
    Receiver* r = receiver(dev);
    if (int err = settings().tuneError) {
        vhandset::record(kKind, "tune %d failed: errno %d", frequency, err);
        errno = err;
        return -1;
    }
    r->frequency = frequency;
    updateTone(*r);
    vhandset::record(kKind, "tune %d", frequency);
    return 0;
}

int setControl(fm_device_t* dev, uint32_t id, int32_t value) {
    Receiver* r = receiver(dev);
    vhandset::record(kKind, "setControl 0x%x %d", id, value);
    if (id == FM_CID_PRIVATE_ENABLE) r->enable = value;
    else if (id == V4L2_CID_AUDIO_VOLUME) r->volume = value;
    else return -EINVAL;
    updateTone(*r);
    return 0;
}

int closeReceiver(hw_device_t* dev) {
    vhandset::record(kKind, "close");
    if (sOpen == reinterpret_cast<Receiver*>(dev)) sOpen = nullptr;
    vhandset::fm::setReceiverTone(0);
    delete reinterpret_cast<Receiver*>(dev);
    return 0;
}

int openFm(const hw_module_t* module, const char* name, hw_device_t** device) {
    if (std::strcmp(name, FM_DEVICE_NAME) != 0) {
        vhandset::record(kKind, "open %s: no such device", name);
        return -EINVAL;
    }
    Settings s = settings();
    if (s.openError) {
        vhandset::record(kKind, "open %s: error %d", name, -s.openError);
        return -s.openError;
    }
    auto* r = new Receiver{};
    r->device.common = {HARDWARE_DEVICE_TAG, 1, const_cast<hw_module_t*>(module), s.noClose ? nullptr : closeReceiver};
    r->device.getControl = getControl;
    r->device.tune = tune;
    r->device.setControl = setControl;
    sOpen = r;
    *device = &r->device.common;
    vhandset::record(kKind, "open %s%s", name, s.noClose ? " (no close)" : "");
    return 0;
}

hw_module_methods_t sMethods = {openFm};

__attribute__((constructor)) void loaded() { vhandset::record(kKind, "module loaded"); }
// A receiver never closed goes with its library, and so does its sound.
__attribute__((destructor)) void unloaded() {
    delete sOpen;
    sOpen = nullptr;
    vhandset::fm::setReceiverTone(0);
    vhandset::record(kKind, "module unloaded");
}

}  // namespace

extern "C" {
__attribute__((visibility("default"))) hw_module_t HAL_MODULE_INFO_SYM = {
    HARDWARE_MODULE_TAG, FM_HARDWARE_MODULE_ID, "virtual handset FM receiver", &sMethods, nullptr};
}
