// The platform's lights module: one device per light, each set from a light-state record.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/handset_abi.h"
#include "platform/hardware.h"

#define LIGHTS_HARDWARE_MODULE_ID "lights"

// Device names the lights module opens.
#define LIGHT_ID_BACKLIGHT "backlight"
#define LIGHT_ID_KEYBOARD "keyboard"
#define LIGHT_ID_BUTTONS "buttons"

enum {
    LIGHT_FLASH_NONE = 0,
    LIGHT_FLASH_TIMED = 1,
};

enum {
    BRIGHTNESS_MODE_USER = 0,
    BRIGHTNESS_MODE_SENSOR = 1,
};

// What a light shows. color is 0xAARRGGBB; a backlight takes its brightness from the colour.
struct light_state_t {
    uint32_t color;
    int32_t flashMode;
    int32_t flashOnMS;
    int32_t flashOffMS;
    int32_t brightnessMode;
};

struct light_device_t {
    hw_device_t common;
    // 0 on success, a negative errno when the light refuses the state.
    int (*set_light)(light_device_t* dev, const light_state_t* state);
};

static_assert(sizeof(light_state_t) == 20, "light_state_t is five 32-bit fields");
static_assert(handsetLayout(sizeof(light_device_t), 20), "light_device_t is 20 bytes on the handset");
