// The FM test (command 13): play tunes and routes the receiver to the headset, stop unloads it.
#include "audio/fm.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <unistd.h>

#include "audio/perm_service.h"
#include "core/dispatcher.h"
#include "core/trace.h"
#include "platform/audio.h"
#include "platform/fm.h"

using android::AudioSystem;

namespace {

constexpr int32_t FM_PLAY_ENABLE = 1;
constexpr int32_t FM_STOP_ENABLE = 0;
constexpr int32_t FM_VOLUME = 12;
constexpr useconds_t FM_CONTROL_PAUSE_US = 20000;
constexpr const char* FM_DEVICE_ADDRESS = "";

constexpr uint8_t FM_PLAY = 1;
constexpr uint8_t FM_STOP = 2;
constexpr int FM_PLAY_PAYLOAD_SIZE = 4;  // the sub-command and three frequency bytes

const hw_module_t* sFmModule = nullptr;
fm_device_t* sFmDevice = nullptr;
// Set while this module has the FM headset output connected. The audio policy refuses to connect
// a connected device, so a retune routes it afresh: disconnected (by whoever, also the audio
// output test), then connected again.
bool sFmHeadsetRouted = false;

void fmHeadsetOff() {
    AudioSystem::setDeviceConnectionState(AUDIO_DEVICE_OUT_FM_HEADSET, AUDIO_POLICY_DEVICE_STATE_UNAVAILABLE,
                                          FM_DEVICE_ADDRESS);
    sFmHeadsetRouted = false;
}

// A status of 0 without the object it should have given is a failure all the same.
int failureOf(int status) { return status != 0 ? -std::abs(status) : -1; }

}  // namespace

int fmOpen() {
    if (sFmDevice != nullptr) {
        LOGW("%s(): already opened.\n", __func__);
        return 0;
    }
    const hw_module_t* module = nullptr;
    int err = hw_get_module(FM_HARDWARE_MODULE_ID, &module);
    if (err != 0 || module == nullptr) {
        LOGE("%s(): hw_get_module: err = %d\n", __func__, err);
        return failureOf(err);
    }
    hw_device_t* device = nullptr;
    err = module->methods->open(module, FM_DEVICE_NAME, &device);
    if (err != 0 || device == nullptr) {
        LOGE("%s(): open err = %d!\n", __func__, err);
        dlclose(module->dso);  // nothing stays loaded for a radio that did not open
        return failureOf(err);
    }
    sFmModule = module;
    sFmDevice = reinterpret_cast<fm_device_t*>(device);
    permInstallService();
    AudioSystem::setDeviceConnectionState(AUDIO_DEVICE_OUT_FM_SPEAKER, AUDIO_POLICY_DEVICE_STATE_UNAVAILABLE,
                                          FM_DEVICE_ADDRESS);
    fmHeadsetOff();
    return 0;
}

int fmPlay(int frequency) {
    if (sFmDevice == nullptr) {
        LOGE("%s(): not opened!\n", __func__);
        return -1;
    }
    sFmDevice->setControl(sFmDevice, FM_CID_PRIVATE_ENABLE, FM_PLAY_ENABLE);
    usleep(FM_CONTROL_PAUSE_US);
    sFmDevice->setControl(sFmDevice, V4L2_CID_AUDIO_VOLUME, FM_VOLUME);
    int ret = sFmDevice->tune(sFmDevice, frequency);
    if (ret < 0) {
        LOGE("%s(): ioctl error: %s\n", __func__, std::strerror(errno));
        return ret;
    }
    if (sFmHeadsetRouted) fmHeadsetOff();
    if (AudioSystem::setDeviceConnectionState(AUDIO_DEVICE_OUT_FM_HEADSET, AUDIO_POLICY_DEVICE_STATE_AVAILABLE,
                                              FM_DEVICE_ADDRESS) != 0) {
        LOGE("%s(): out to fm headset error!\n", __func__);
        return -3;
    }
    sFmHeadsetRouted = true;
    return 0;
}

int fmStop() {
    if (sFmDevice != nullptr) {
        fmHeadsetOff();
        sFmDevice->setControl(sFmDevice, FM_CID_PRIVATE_ENABLE, FM_STOP_ENABLE);
    }
    return 0;
}

// The device's close is optional: some receivers have none, and go with their library.
int fmClose() {
    if (sFmDevice != nullptr && sFmDevice->common.close != nullptr) sFmDevice->common.close(&sFmDevice->common);
    sFmDevice = nullptr;
    if (sFmModule != nullptr) dlclose(sFmModule->dso);
    sFmModule = nullptr;
    return 0;
}

int testFM(const uint8_t* data, int dataLen, uint8_t* rsp, int rspSize) {
    FUN_ENTER();
    if (!testPayloadHolds(__func__, dataLen, 1)) {
        FUN_EXIT();
        return -1;
    }
    LOGI("data[0] = %d\n", data[0]);
    int ret = 0;
    switch (data[0]) {
    case FM_PLAY: {
        if (!testPayloadHolds(__func__, dataLen, FM_PLAY_PAYLOAD_SIZE)) {
            ret = -1;
            break;
        }
        int frequency = (data[1] << 16) | (data[2] << 8) | data[3];
        ret = fmOpen() < 0 || fmPlay(frequency) < 0 ? -1 : 0;
        break;
    }
    case FM_STOP:
        fmStop();
        fmClose();
        break;
    default:
        break;  // no action
    }
    FUN_EXIT();
    return ret;
}
