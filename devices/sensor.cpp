// The sensor test (command 21): one open, activate and close of the sensors module per request.
#include "devices/sensor.h"

#include <dlfcn.h>
#include <unistd.h>

#include "core/dispatcher.h"
#include "core/trace.h"
#include "platform/binder.h"
#include "platform/sensor_service.h"
#include "platform/sensors.h"

using android::sp;

namespace {

// Each request runs open, activate and close in turn and is answered with one pass or fail byte.
// The module, poll device and sensor list found by the open step are shared with activation
// through file-level variables, which the close step resets so that the next request starts
// afresh. When the sensor service is registered, an event queue is held as well, as a second route
// to a sensor the module refuses. The shared state has no lock, so these calls must not overlap.
constexpr const char* SENSOR_SERVICE_NAME = "sensorservice";
constexpr useconds_t SENSOR_RETRY_PAUSE_US = 20000;
constexpr uint8_t SENSOR_PASS = 0;
constexpr uint8_t SENSOR_FAIL = 1;

const sensors_module_t* sSensorModule = nullptr;
sensors_poll_device_t* sPollDevice = nullptr;
const sensor_t* sSensorList = nullptr;
int sSensorCount = 0;
sp<android::SensorEventQueue> sEventQueue;

// checkService does not wait for a service to appear, so with the framework stopped the test goes
// on with the module alone and sEventQueue stays null.
bool sensorServiceRegistered() {
    sp<android::IServiceManager> sm = android::defaultServiceManager();
    return sm != nullptr && sm->checkService(android::String16(SENSOR_SERVICE_NAME)) != nullptr;
}

}  // namespace

int sensorOpen() {
    FUN_ENTER();
    // sSensorModule doubles as the "already open" mark: a second open without a close between them
    // keeps what is held and returns 0.
    if (sSensorModule != nullptr) {
        AT_ASSERT(sPollDevice != nullptr);
        LOGD("%s(): already init!\n", __func__);
        return 0;
    }
    if (sensorServiceRegistered()) {
        LOGD("%s(): sensorservice exist.\n", __func__);
        sEventQueue = android::SensorManager::getInstance().createEventQueue();
    }
    const hw_module_t* module = nullptr;
    int err = hw_get_module(SENSORS_HARDWARE_MODULE_ID, &module);
    if (err != 0 || module == nullptr) {
        LOGE("%s(): hw_get_module('%s') error: %d\n", __func__, SENSORS_HARDWARE_MODULE_ID, err);
        return -2;
    }
    // Stored before the device is opened, so that after a failed open (-1) sensorClose still finds
    // the module and unloads its library.
    sSensorModule = reinterpret_cast<const sensors_module_t*>(module);
    hw_device_t* device = nullptr;
    err = module->methods->open(module, SENSORS_HARDWARE_POLL, &device);
    if (err != 0 || device == nullptr) {
        LOGE("%s(): sensors_open error: %d\n", __func__, err);
        return -1;
    }
    sPollDevice = reinterpret_cast<sensors_poll_device_t*>(device);
    sSensorList = nullptr;
    sSensorCount = sSensorModule->get_sensors_list(const_cast<sensors_module_t*>(sSensorModule), &sSensorList);
    if (sSensorList == nullptr || sSensorCount < 0) sSensorCount = 0;  // no list is an empty list
    LOGD("%s(): sensor count = %d\n", __func__, sSensorCount);
    for (int i = 0; i < sSensorCount; ++i)
        LOGD("%s(): sensor[%d]: name = %s, type = %d\n", __func__, i, sSensorList[i].name, sSensorList[i].type);
    FUN_EXIT();
    return 0;
}

int sensorActivate(int type) {
    FUN_ENTER();
    const sensor_t* sensor = nullptr;
    for (int i = 0; i < sSensorCount && sensor == nullptr; ++i)
        if (sSensorList[i].type == type) sensor = &sSensorList[i];
    // A type missing from the module's list ends here with -1, and the sensor service is not
    // tried. An empty list therefore fails every type.
    if (sPollDevice == nullptr || sensor == nullptr || sensor->handle < 0) {
        FUN_EXIT();
        return -1;
    }
    int ret = sPollDevice->activate(sPollDevice, sensor->handle, 1);
    // The sensor is switched on only as a probe and goes off again at once; the result of
    // switching off is ignored, and ret keeps that of switching on.
    sPollDevice->activate(sPollDevice, sensor->handle, 0);
    if (ret < 0 && sEventQueue != nullptr) {
        // The module refused; the running sensor service may still reach the sensor. It stays
        // enabled there until the queue is released at close.
        android::Sensor const* viaService = android::SensorManager::getInstance().getDefaultSensor(type);
        if (viaService != nullptr) {
            sEventQueue->disableSensor(viaService);
            usleep(SENSOR_RETRY_PAUSE_US);
            // The service's answer replaces the module's: if activate gave -22 and enableSensor
            // gives 0, ret becomes 0 and the request passes.
            ret = sEventQueue->enableSensor(viaService) == 0 ? 0 : -1;
        }
    }
    LOGI("Activate: type = %d, ret = %d\n", type, ret);
    FUN_EXIT();
    return ret;
}

// The poll device is not closed: it goes with the module's library.
int sensorClose() {
    FUN_ENTER();
    // The library handle is read from the module structure, so this must come before the pointer
    // is cleared. The device and list pointers are dropped afterwards because they may point into
    // the unloaded library.
    if (sSensorModule != nullptr) dlclose(sSensorModule->common.dso);
    sSensorModule = nullptr;
    sPollDevice = nullptr;
    sSensorList = nullptr;
    sSensorCount = 0;
    sEventQueue.clear();
    FUN_EXIT();
    return 0;
}

// The return value counts response bytes, so a failed sensor still returns 1, with SENSOR_FAIL in
// rsp[0]; -1 is kept for a payload without the type byte.
int testSensor(const uint8_t* data, int dataLen, uint8_t* rsp, int rspSize) {
    FUN_ENTER();
    if (!testPayloadHolds(__func__, dataLen, 1)) {
        FUN_EXIT();
        return -1;
    }
    LOGI("data[0] = %d\n", data[0]);
    // Activation is skipped when the open fails, and a negative result from either step becomes
    // the same fail byte.
    bool pass = sensorOpen() >= 0 && sensorActivate(data[0]) >= 0;
    rsp[0] = pass ? SENSOR_PASS : SENSOR_FAIL;
    // Runs after a failure too, since a failed open can leave the module or the event queue held.
    sensorClose();
    FUN_EXIT();
    return 1;
}
