// The indicator test (command 12): backlights, vibrator, flashlight and headset jack.
#include "power/lights.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include "core/dispatcher.h"
#include "core/trace.h"
#include "core/unique_handle.h"
#include "platform/handset_io.h"
#include "platform/legacy.h"

namespace {

constexpr const char* HEADSET_STATE_PATH = "/sys/class/switch/h2w/state";
constexpr size_t HEADSET_READ_SIZE = 64;
constexpr uint8_t HEADSET_STATE_UNKNOWN = 255;

constexpr const char* FLASHLIGHT_CMD_FORMAT = "echo 0x%02x > /sys/class/flash_test/flash_test/flash_value";
constexpr size_t FLASHLIGHT_CMD_SIZE = 200;

// Relative on purpose: init starts the agent in "/", and the light under test is the only one lit.
constexpr const char* KEYBOARD_LIGHT_OFF_CMD = "echo 0  > sys/class/leds/keyboard-backlight/brightness";
constexpr const char* LCD_LIGHT_OFF_CMD = "echo 0  > sys/class/backlight/vexo_backlight/brightness";

constexpr int VIB_MS_PER_SECOND = 1000;
constexpr uint32_t LIGHT_OPAQUE = 0xFF000000;

constexpr uint8_t LKBV_LCD = 0;
constexpr uint8_t LKBV_BUTTONS = 2;
constexpr uint8_t LKBV_VIBRATOR = 3;
constexpr uint8_t LKBV_FLASHLIGHT = 4;
constexpr uint8_t LKBV_HEADSET = 6;
constexpr int LKBV_SUB_SIZE = 1;      // the sub-command
// The lines handsets' logs name for set_light's two checks: the light number, the empty slot.
constexpr int LIGHT_NUMBER_ASSERT_LINE = 176;
constexpr int LIGHT_SLOT_ASSERT_LINE = 177;
constexpr int LKBV_PAYLOAD_SIZE = 2;  // the sub-command and its value

// Loaded while the lights are open; the slots are read only then.
const hw_module_t* sLightsModule = nullptr;
light_device_t* sLightDevices[LIGHT_SLOT_COUNT];

// An opaque grey of level v: the backlights take their brightness from it.
uint32_t greyColour(unsigned brightness) {
    uint32_t v = brightness & 0xFF;
    return LIGHT_OPAQUE | (v << 16) | (v << 8) | v;
}

// The switch's leading decimal number, as atoi reads it (0 when there is none), in one byte.
uint8_t headsetStateValue(const char* text) {
    long v = std::strtol(text, nullptr, 10);
    return static_cast<uint8_t>(static_cast<unsigned long>(v) & 0xFF);
}

}  // namespace

int vibTurnOn(int seconds) {
    if (vibrator_on(seconds * VIB_MS_PER_SECOND) != 0) {
        int err = errno;
        LOGE("%s(): vibrator on error: %s(%d)\n", __func__, std::strerror(err), err);
        return -1;
    }
    LOGI("vibrator on %d s\n", seconds);
    return 0;
}

int vibTurnOff() { return vibrator_off() != 0 ? -1 : 0; }

int flashlightSetValue(int value) {
    FUN_ENTER();
    char cmd[FLASHLIGHT_CMD_SIZE];
    std::snprintf(cmd, sizeof cmd, FLASHLIGHT_CMD_FORMAT, value);
    int ret = platform::system(cmd) == 0 ? 0 : -1;
    LOGD("%s(): cmd = %s,ret = %d\n", __func__, cmd, ret);
    FUN_EXIT();
    return ret;
}

uint8_t headsetPlugState() {
    FUN_ENTER();
    UniqueFd fd(platform::open(HEADSET_STATE_PATH, O_RDONLY));
    if (!fd) {
        LOGE("%s(): open '%s' error: %s\n", __func__, HEADSET_STATE_PATH, std::strerror(errno));
        return HEADSET_STATE_UNKNOWN;
    }
    char buf[HEADSET_READ_SIZE + 1];  // a full read still ends in a terminator
    ssize_t n = read(fd.get(), buf, HEADSET_READ_SIZE);
    buf[n > 0 ? n : 0] = '\0';
    LOGD("%s(): headset state = %s\n", __func__, buf);
    uint8_t state = headsetStateValue(buf);
    fd.reset();
    FUN_EXIT();
    return state;
}

light_device_t* lightGetDevice(const char* name) {
    hw_device_t* device = nullptr;
    int err = sLightsModule->methods->open(sLightsModule, name, &device);
    if (err != 0 || device == nullptr) return nullptr;
    return reinterpret_cast<light_device_t*>(device);
}

int lightOpen() {
    if (sLightsModule != nullptr) {
        LOGW("%s(): ligth alread opened!\n", __func__);
        return 0;
    }
    std::memset(sLightDevices, 0, sizeof sLightDevices);
    const hw_module_t* module = nullptr;
    int err = hw_get_module(LIGHTS_HARDWARE_MODULE_ID, &module);
    if (err != 0 || module == nullptr) {
        LOGE("%s(): hw_get_module('%s') error: %d\n", __func__, LIGHTS_HARDWARE_MODULE_ID, err);
        return -1;
    }
    sLightsModule = module;
    sLightDevices[LIGHT_INDEX_BACKLIGHT] = lightGetDevice(LIGHT_ID_BACKLIGHT);
    sLightDevices[LIGHT_INDEX_KEYBOARD] = lightGetDevice(LIGHT_ID_KEYBOARD);
    sLightDevices[LIGHT_INDEX_BUTTONS] = lightGetDevice(LIGHT_ID_BUTTONS);
    set_screen_state(1);
    return 0;
}

// The devices stay unclosed: the module goes with its library.
void lightClose() {
    if (sLightsModule != nullptr) dlclose(sLightsModule->dso);
    sLightsModule = nullptr;
}

int lightSetLCD(unsigned brightness) {
    if (sLightDevices[LIGHT_INDEX_BACKLIGHT] == nullptr) {
        LOGI("No LCD light device\n");
        return -1;
    }
    int ret = set_light(LIGHT_INDEX_BACKLIGHT, brightness);
    if (ret != 0)
        LOGW("%s(): set LCD backlight( %d ) Fail(%d)!\n", __func__, brightness, ret);
    else
        LOGI("set LCD backlight( %d ) OK.\n", brightness);
    return ret;
}

int lightSetButtons(unsigned brightness) {
    if (sLightDevices[LIGHT_INDEX_BUTTONS] == nullptr) {
        LOGI("No buttons light device\n");
        return -1;
    }
    int ret = set_light(LIGHT_INDEX_BUTTONS, brightness);
    if (ret != 0)
        LOGW("%s(): set buttons backlight( %d ) Fail(%d)!\n", __func__, brightness, ret);
    else
        LOGI("set buttons backlight( %d ) OK.\n", brightness);
    return ret;
}

// Sets one light to an opaque grey of the brightness's low byte. Only the light under test may
// be lit, so each backlight first darkens the other one through its sysfs file:
//   the LCD backlight turns the keyboard light off,
//   the buttons backlight turns the LCD backlight off.
// The shell writes those paths relative to the working directory, which is "/" for a daemon
// that init starts; their exit statuses do not decide the answer.
// A light number outside the slots, or an empty slot, is a caller's slip: the callers check the
// slot before they call. It is reported in the log, and refused, so that no device is reached
// through it. Each check names its own line, so that the report says which failed.
int set_light(int number, unsigned brightness) {
    if (sLightsModule == nullptr) {
        LOGW("%s(): light not opened!\n", __func__);
        return -1;
    }
    bool inRange = number >= 0 && number < LIGHT_SLOT_COUNT;
    AT_ASSERT_LINE(inRange, LIGHT_NUMBER_ASSERT_LINE);
    AT_ASSERT_LINE(!inRange || sLightDevices[number] != nullptr, LIGHT_SLOT_ASSERT_LINE);
    if (!inRange || sLightDevices[number] == nullptr) return -1;

    if (number == LIGHT_INDEX_BACKLIGHT) {
        platform::system(KEYBOARD_LIGHT_OFF_CMD);
        LOGW("%s(): ####LIGHT_INDEX_BACKLIGHT off led", __func__);
    } else if (number == LIGHT_INDEX_BUTTONS) {
        platform::system(LCD_LIGHT_OFF_CMD);
        LOGW("%s(): ####LIGHT_INDEX_BUTTONS off lcd", __func__);
    }
    light_state_t state;
    std::memset(&state, 0, sizeof state);
    state.color = greyColour(brightness);
    light_device_t* device = sLightDevices[number];
    return device->set_light(device, &state);
}

int testLKBV(const uint8_t* data, int dataLen, uint8_t* rsp, int rspSize) {
    FUN_ENTER();
    if (!testPayloadHolds(__func__, dataLen, LKBV_SUB_SIZE)) {
        FUN_EXIT();
        return -1;
    }
    // Only the sub-commands that act on the value need it; for the others it is only logged.
    int value = dataLen >= LKBV_PAYLOAD_SIZE ? data[1] : 0;
    LOGI("data[0] = %d,data[1] = %d\n", data[0], value);
    bool needsValue = data[0] == LKBV_LCD || data[0] == LKBV_BUTTONS || data[0] == LKBV_VIBRATOR ||
                      data[0] == LKBV_FLASHLIGHT;
    if (needsValue && !testPayloadHolds(__func__, dataLen, LKBV_PAYLOAD_SIZE)) {
        FUN_EXIT();
        return -1;
    }
    int ret = 0;
    switch (data[0]) {
    case LKBV_LCD:
        lightOpen();
        lightSetLCD(data[1]);
        if (data[1] == 0) lightClose();
        break;
    case LKBV_BUTTONS:
        lightOpen();
        lightSetButtons(data[1]);
        if (data[1] == 0) lightClose();
        break;
    case LKBV_VIBRATOR:
        if (data[1] != 0)
            vibTurnOn(data[1]);
        else
            vibTurnOff();
        break;
    case LKBV_FLASHLIGHT:
        ret = flashlightSetValue(data[1]) < 0 ? -1 : 0;
        break;
    case LKBV_HEADSET:
        rsp[0] = headsetPlugState();
        ret = 1;
        break;
    default:
        break;  // no action
    }
    FUN_EXIT();
    return ret;
}

void lightReset_for_testing() {
    lightClose();
    std::memset(sLightDevices, 0, sizeof sLightDevices);
}
