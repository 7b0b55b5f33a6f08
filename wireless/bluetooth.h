// The Bluetooth test (command 15): the stack from the "bluetooth" module, an inquiry, and the
// first device found.
#pragma once
#include <atomic>
#include <cstdint>

#include "platform/bluetooth.h"

constexpr int BT_DEV_LIST_SIZE = 12;
constexpr int BT_ADDR_STR_SIZE = 18;
constexpr int BT_NAME_SIZE = 18;

// Inquiry status.
constexpr int BT_INQ_IDLE = -4;     // no discovery since the last open or close
constexpr int BT_INQ_STARTED = -1;
constexpr int BT_INQ_STOPPED = -2;

struct BtDevInfo {
    uint8_t addr[6];               // as the stack reports it, byte 0 first
    char addrStr[BT_ADDR_STR_SIZE];
    char name[BT_NAME_SIZE];       // NUL-terminated within the field, the rest zero
};
static_assert(sizeof(BtDevInfo) == 42, "a found-device record is 42 bytes");

// Written by the stack's callbacks, read by the handler.
extern std::atomic<int> sInqStatus;
extern std::atomic<int> sAdapterState;
extern std::atomic<int> sDevNum;
extern BtDevInfo sDevList[BT_DEV_LIST_SIZE];
extern const bt_interface_t* sBtInterface;
extern bt_callbacks_t sBtCallbacks;

int testBT(const uint8_t* data, int dataLen, uint8_t* rsp, int rspSize);

int btOpen();
int btClose();
int btAsyncInquire();
int btGetInquireResult(BtDevInfo* dest, int max);
int btGetAdapterState();
int btGetInqStatus();

void btAdapterStateChangedCallback(int state);
void btDeviceFoundCallback(int numProperties, bt_property_t* properties);
void btDiscoveryStateChangedCallback(int state);

// For tests: the adapter disabled and the stack's last reports waited for, the device closed and
// the device list and states as at process start.
void btReset_for_testing();
