// The keypad monitor: finds the keypad's event device, follows its keys on a thread, and the
// keypad test handler (command 1).
#pragma once
#include <cstdint>

struct KpdKeyInfo {
    uint16_t key;  // Linux key code of the last key event; 0xFFFF when none
    uint16_t row;  // 0xFFFF when none
    uint16_t col;  // 0xFFFF when none
    uint16_t gio;  // 0 when none
};
static_assert(sizeof(KpdKeyInfo) == 8, "the key record is copied as 8 bytes");

constexpr const char* KPD_DEVICE_NAME = "vexo-keypad";
constexpr unsigned long EVIOCGNAME_32 = 0x80204506;  // EVIOCGNAME for a 32-byte buffer
constexpr int INPUT_EVENT_SIZE = 16;                  // as a 32-bit kernel lays it out

int testKPD(const uint8_t* data, int dataLen, uint8_t* rsp, int rspSize);

// For tests: the input thread stopped, the device closed and the key record as at process start;
// no driver reference is touched.
void inputReset_for_testing();
