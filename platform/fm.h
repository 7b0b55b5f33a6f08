// The platform's FM receiver module: one device, "fm", tuned and controlled through its record.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/handset_abi.h"
#include "platform/hardware.h"

#define FM_HARDWARE_MODULE_ID "fm"
#define FM_DEVICE_NAME "fm"

// Controls the receiver takes through setControl.
constexpr uint32_t FM_CID_PRIVATE_ENABLE = 0x8000004;  // the driver's own switch: 1 on, 0 off
constexpr uint32_t V4L2_CID_AUDIO_VOLUME = 0x980905;

struct fm_device_t {
    hw_device_t common;  // close may be null: some receivers are never closed
    // Reads a control's value into *value; 0 on success.
    int (*getControl)(fm_device_t* dev, uint32_t id, int32_t* value);
    // Tunes to frequency (in the receiver's own unit); >= 0 on success, negative with errno set.
    int (*tune)(fm_device_t* dev, int32_t frequency);
    // Sets a control; 0 on success.
    int (*setControl)(fm_device_t* dev, uint32_t id, int32_t value);
};

static_assert(handsetLayout(sizeof(fm_device_t), 28), "fm_device_t is 28 bytes on the handset");
static_assert(handsetLayout(offsetof(fm_device_t, tune), 20), "fm_device_t::tune");
