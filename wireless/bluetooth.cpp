// The Bluetooth test: loads the stack through its hardware module, enables the adapter, runs an
// inquiry and keeps what the stack's callbacks report.
#include "wireless/bluetooth.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "core/dispatcher.h"
#include "core/trace.h"

std::atomic<int> sInqStatus{BT_INQ_IDLE};
std::atomic<int> sAdapterState{BT_STATE_OFF};
std::atomic<int> sDevNum{0};
BtDevInfo sDevList[BT_DEV_LIST_SIZE];
const bt_interface_t* sBtInterface = nullptr;
bt_callbacks_t sBtCallbacks = {
    sizeof(bt_callbacks_t),
    btAdapterStateChangedCallback,
    nullptr,
    nullptr,
    btDeviceFoundCallback,
    btDiscoveryStateChangedCallback,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

namespace {

constexpr int SUB_ENABLE = 1;
constexpr int SUB_INQUIRE = 2;
constexpr int SUB_FIRST = 3;
constexpr int SUB_DISABLE = 4;
constexpr int BT_ADDR_SIZE = 6;
// Bounds each wait for the stack's own reports while a test resets the module: an enable still
// coming in, then the adapter going off.
constexpr int BT_RESET_WAIT_MS = 500;
constexpr int BT_RESET_POLL_MS = 5;

bluetooth_device_t* sBtDevice = nullptr;

// Loads the module, opens its device and takes the stack interface; 0, or the negative code of
// the step that failed.
int btHalLoad() {
    const hw_module_t* module = nullptr;
    int err = hw_get_module(BT_HARDWARE_MODULE_ID, &module);
    if (err > 0) err = -err;  // only 0 is success, as for the open below
    if (err == 0 && module == nullptr) err = -ENOENT;
    if (err == 0) {
        hw_device_t* device = nullptr;
        err = module->methods->open(module, BT_STACK_DEVICE_NAME, &device);
        if (err > 0) err = -err;  // only 0 is success
        if (err == 0 && device == nullptr) err = -ENODEV;
        if (err == 0) {
            sBtDevice = reinterpret_cast<bluetooth_device_t*>(device);
            sBtInterface = sBtDevice->get_bluetooth_interface(sBtDevice);
            // A device without a stack behind it is as good as no module.
            if (sBtInterface == nullptr) err = -ENODEV;
        }
    }
    LOGD("%s(): HAL library loaded (%s)", "btOpen", std::strerror(-err));
    return err;
}

// The stack's init: 0, or its failing status.
int btInit() {
    LOGI("INIT BT ");
    int status = sBtInterface->init(&sBtCallbacks);
    LOGD("%s(): BT init: %d", "btOpen", status);
    return status == BT_STATUS_SUCCESS || status == BT_STATUS_DONE ? 0 : status;
}

// True once pred holds, false when BT_RESET_WAIT_MS passed first.
template <typename Pred>
bool waitForStack(Pred pred) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(BT_RESET_WAIT_MS);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(BT_RESET_POLL_MS));
    }
    return true;
}

void btCheckRtnVal(int status) {
    if (status != BT_STATUS_SUCCESS) {
        LOGD("%s(): HAL REQUEST FAILED ", "btOpen");
        LOGE("%s(): BT enable Fail(%d)!\n", "btOpen", status);
    } else {
        LOGD("%s(): HAL REQUEST SUCCESS", "btOpen");
    }
}

}  // namespace

int btOpen() {
    LOGI("Loading HAL lib + extensions");
    if (btHalLoad() < 0) return 0;
    if (btInit() != 0) return 0;
    int status = sBtInterface->enable();
    btCheckRtnVal(status);
    sInqStatus = BT_INQ_IDLE;
    return status;
}

int btClose() {
    sInqStatus = BT_INQ_IDLE;
    if (sBtInterface == nullptr) return 0;  // never opened: no stack to ask
    int status = sBtInterface->disable();
    if (status != BT_STATUS_SUCCESS)
        LOGE("%s(): BT disable Fail(%d)!\n", __func__, status);
    else
        LOGI("BT disable OK\n");
    return status;
}

int btGetAdapterState() {
    if (sBtInterface == nullptr) sAdapterState = BT_STATE_OFF;
    return sAdapterState;
}

int btGetInqStatus() { return sInqStatus; }

int btAsyncInquire() {
    if (btGetAdapterState() != BT_STATE_ON) {
        LOGE("%s(): Device is not available\n", __func__);
        return -1;
    }
    sDevNum = 0;
    sBtInterface->start_discovery();
    return 0;
}

int btGetInquireResult(BtDevInfo* dest, int max) {
    int status = sInqStatus;
    if (status != BT_INQ_STARTED && status != BT_INQ_STOPPED) {
        LOGD("%s(): BT get INQ result failed! sInqStatus = %d", __func__, status);
        return status;
    }
    int n = sDevNum;
    if (max < n) n = max;
    if (n > 0) std::memcpy(dest, sDevList, sizeof(BtDevInfo) * static_cast<size_t>(n));
    const uint8_t* first = reinterpret_cast<const uint8_t*>(dest);
    LOGD("%s(): BT found device num = %d\n", __func__, n);
    LOGD("%s(): BT first found dev = %x:%x:%x:%x:%x:%x", __func__, first[0], first[1], first[2], first[3],
         first[4], first[5]);
    return n;
}

void btAdapterStateChangedCallback(int state) {
    sAdapterState = state;
    LOGD("%s(): BT Adapter State Changed: %d", __func__, state);
}

void btDiscoveryStateChangedCallback(int state) {
    if (state == BT_DISCOVERY_STOPPED) {
        // A stop counts only for a discovery that started: the stack reports one after a close
        // too, and that must not bring the closed inquiry's list back.
        int started = BT_INQ_STARTED;
        sInqStatus.compare_exchange_strong(started, BT_INQ_STOPPED);
        LOGD("%s(): BT Discovery State Changed: BT_DISCOVERY_STOPPED", __func__);
    } else if (state == BT_DISCOVERY_STARTED) {
        sInqStatus = BT_INQ_STARTED;
        LOGD("%s(): BT Discovery State Changed: BT_DISCOVERY_STARTED", __func__);
    }
}

void btDeviceFoundCallback(int numProperties, bt_property_t* properties) {
    LOGD("%s(): BT found device, got her (%d)  properties", __func__, numProperties);
    int num = sDevNum;
    if (num > BT_DEV_LIST_SIZE - 1) {
        LOGD("%s(): BT inquiry device list was full!", __func__);
        return;
    }
    const char* name = nullptr;
    int nameLen = 0;
    const uint8_t* addr = nullptr;
    for (int i = 0; properties != nullptr && i < numProperties; ++i) {
        const bt_property_t& p = properties[i];
        if (p.val == nullptr) continue;
        if (p.type == BT_PROPERTY_BDNAME) {
            name = static_cast<const char*>(p.val);
            nameLen = p.len > 0 ? p.len : 0;
        } else if (p.type == BT_PROPERTY_BDADDR && p.len >= BT_ADDR_SIZE) {
            addr = static_cast<const uint8_t*>(p.val);
            for (int j = 0; j < num; ++j) {
                if (std::memcmp(sDevList[j].addr, addr, BT_ADDR_SIZE) == 0) {
                    LOGD("%s(): BT inquiry device was OLD:%d:%d:%d:%d:%d:%d", __func__, addr[0], addr[1],
                         addr[2], addr[3], addr[4], addr[5]);
                    return;
                }
            }
        }
    }
    // Without an address there is no record to form.
    if (addr == nullptr) {
        LOGD("%s(): BT device report without an address skipped", __func__);
        return;
    }
    LOGD("%s(): BT inquiry device was NEW:%d:%d:%d:%d:%d:%d", __func__, addr[0], addr[1], addr[2], addr[3],
         addr[4], addr[5]);
    BtDevInfo& dev = sDevList[num];
    std::memset(&dev, 0, sizeof dev);
    std::memcpy(dev.addr, addr, BT_ADDR_SIZE);
    std::snprintf(dev.addrStr, sizeof dev.addrStr, "%02x:%02x:%02x:%02x:%02x:%02x", addr[0], addr[1], addr[2],
                  addr[3], addr[4], addr[5]);
    if (name != nullptr) std::memcpy(dev.name, name, nameLen < BT_NAME_SIZE - 1 ? nameLen : BT_NAME_SIZE - 1);
    sDevNum = num + 1;  // the record is whole before it is counted
    LOGD("%s(): BT totally found (%d) device(s).", __func__, num + 1);
}

void btReset_for_testing() {
    if (sBtInterface != nullptr) {
        // The stack reports on a thread of its own: an enable it accepted comes in first, so that
        // it cannot land after the adapter went off; then the off itself, after which a disabled
        // stack has nothing left to report.
        waitForStack([] { return sAdapterState == BT_STATE_ON; });
        if (sBtInterface->disable() == BT_STATUS_SUCCESS)
            waitForStack([] { return sAdapterState == BT_STATE_OFF && sInqStatus != BT_INQ_STARTED; });
    }
    if (sBtDevice != nullptr && sBtDevice->common.close != nullptr) sBtDevice->common.close(&sBtDevice->common);
    sBtDevice = nullptr;
    sBtInterface = nullptr;
    sInqStatus = BT_INQ_IDLE;
    sAdapterState = BT_STATE_OFF;
    sDevNum = 0;
    std::memset(sDevList, 0, sizeof sDevList);
}

int testBT(const uint8_t* data, int dataLen, uint8_t* rsp, int rspSize) {
    FUN_ENTER();
    if (!testPayloadHolds(__func__, dataLen, 1)) {
        FUN_EXIT();
        return -1;
    }
    LOGI("BT Test CMD:%d\n", data[0]);
    int result = 0;
    BtDevInfo scratch[BT_DEV_LIST_SIZE] = {};
    switch (data[0]) {
    case SUB_ENABLE:
        if (btGetAdapterState() == BT_STATE_OFF && btOpen() < 0) result = -1;
        break;
    case SUB_INQUIRE: {
        btGetInquireResult(scratch, BT_DEV_LIST_SIZE);  // logs what has been found so far
        int status = sInqStatus;
        if (status == BT_INQ_IDLE) {
            LOGD("%s(): BT IRQ:Begin to Search!", __func__);
            btAsyncInquire();
            result = -1;
        } else {
            result = btGetInquireResult(scratch, BT_DEV_LIST_SIZE) > 0 ? 0 : -1;
        }
        break;
    }
    case SUB_FIRST: {
        int n = btGetInquireResult(scratch, 1);
        if (n <= 0 || rspSize < BT_ADDR_SIZE) {
            result = -1;
            break;
        }
        LOGD("%s(): BT get inquire:num = %d, pb = %p\n", __func__, n, static_cast<void*>(rsp));
        for (int i = 0; i < BT_ADDR_SIZE; ++i) rsp[i] = scratch[0].addr[BT_ADDR_SIZE - 1 - i];
        result = BT_ADDR_SIZE;
        break;
    }
    case SUB_DISABLE:
        btClose();
        break;
    default:
        break;
    }
    LOGD("%s(): Return Value:%d", __func__, result);
    FUN_EXIT();
    return result;
}
