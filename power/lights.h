// The indicator test: LCD and buttons backlights through the lights module, the vibrator, the
// flashlight's test file and the headset jack's switch state.
#pragma once
#include <cstdint>

#include "platform/lights.h"

constexpr int LIGHT_INDEX_BACKLIGHT = 0;
constexpr int LIGHT_INDEX_KEYBOARD = 1;
constexpr int LIGHT_INDEX_BUTTONS = 2;
constexpr int LIGHT_SLOT_COUNT = 8;

int lightOpen();
light_device_t* lightGetDevice(const char* name);
int set_light(int number, unsigned brightness);
int lightSetLCD(unsigned brightness);
int lightSetButtons(unsigned brightness);
void lightClose();

int vibTurnOn(int seconds);
int vibTurnOff();
int flashlightSetValue(int value);
uint8_t headsetPlugState();

int testLKBV(const uint8_t* data, int dataLen, uint8_t* rsp, int rspSize);

// For tests: the lights closed and every slot empty, as at process start.
void lightReset_for_testing();
