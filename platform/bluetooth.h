// The platform's Bluetooth stack as the agent reaches it: the "bluetooth" hardware module's
// device hands out the stack interface, and the stack reports through a callback record.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/handset_abi.h"
#include "platform/hardware.h"

#define BT_HARDWARE_MODULE_ID "bluetooth"
#define BT_STACK_DEVICE_NAME "bluetooth"

// Stack statuses the agent tells apart; any other non-zero value is a failure as well.
constexpr int BT_STATUS_SUCCESS = 0;
constexpr int BT_STATUS_FAIL = 1;
constexpr int BT_STATUS_NOT_READY = 2;
constexpr int BT_STATUS_BUSY = 4;
constexpr int BT_STATUS_DONE = 5;  // init: the stack was already initialised
constexpr int BT_STATUS_PARM_INVALID = 7;

constexpr int BT_STATE_OFF = 0;
constexpr int BT_STATE_ON = 1;
constexpr int BT_DISCOVERY_STOPPED = 0;
constexpr int BT_DISCOVERY_STARTED = 1;

// Property types of a device report.
constexpr int BT_PROPERTY_BDNAME = 1;  // len = the name's bytes, not NUL-terminated
constexpr int BT_PROPERTY_BDADDR = 2;  // a bt_bdaddr_t
constexpr int BT_PROPERTY_RSSI = 11;   // one signed byte

struct bt_bdaddr_t {
    uint8_t address[6];
};

struct bt_property_t {
    int type;
    int len;
    void* val;
};

using bt_adapter_state_changed_cb = void (*)(int state);
using bt_device_found_cb = void (*)(int num_properties, bt_property_t* properties);
using bt_discovery_state_changed_cb = void (*)(int state);
// The slots the agent leaves empty; the stack calls only the slots that are set.
using bt_unused_cb = void (*)();

// Handed to init; size is sizeof the record, checked by the stack.
struct bt_callbacks_t {
    size_t size;
    bt_adapter_state_changed_cb adapter_state_changed_cb;
    bt_unused_cb adapter_properties_cb;
    bt_unused_cb remote_device_properties_cb;
    bt_device_found_cb device_found_cb;
    bt_discovery_state_changed_cb discovery_state_changed_cb;
    bt_unused_cb pin_request_cb;
    bt_unused_cb ssp_request_cb;
    bt_unused_cb bond_state_changed_cb;
    bt_unused_cb acl_state_changed_cb;
    bt_unused_cb thread_event_cb;
    bt_unused_cb dut_mode_recv_cb;
    bt_unused_cb le_test_mode_cb;
};
static_assert(handsetLayout(sizeof(bt_callbacks_t), 52), "the handset's stack expects a 52-byte callback record");

// The stack interface. Requests answer at once; their outcome arrives through the callbacks,
// on the stack's own thread.
struct bt_interface_t {
    size_t size;
    int (*init)(bt_callbacks_t* callbacks);
    int (*enable)();
    int (*disable)();
    void (*cleanup)();
    int (*start_discovery)();
    int (*cancel_discovery)();
};

struct bluetooth_device_t {
    hw_device_t common;
    const bt_interface_t* (*get_bluetooth_interface)(bluetooth_device_t* device);
};
