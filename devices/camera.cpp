// The MIPI camera test: finds the camera library by the handset's variant properties, loads it and
// drives its test-mode entry points.
#include "devices/camera.h"

#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <memory>
#include <unistd.h>

#include "core/dispatcher.h"
#include "core/trace.h"
#include "platform/handset_io.h"
#include "platform/properties.h"

int camSensorId = 0;
char camLibPath[CAM_LIB_PATH_SIZE];
void* camLibHandle = nullptr;
CamSetTestModeFn camSetTestMode = nullptr;
CamFromBufFn camFromBuf = nullptr;
CamCloseTestModeFn camCloseTestMode = nullptr;

namespace {

constexpr const char* CAM_MODULE_ID = "camera";
constexpr const char* const VARIANT_KEYS[] = {"ro.hardware", "ro.product.board", "ro.board.platform",
                                              "ro.arch"};
constexpr const char* const LIB_DIRS[] = {"/vendor/lib/hw", "/system/lib/hw"};
constexpr size_t SYMBOL_NAME_SIZE = 200;
constexpr char SYM_SET_TESTMODE[SYMBOL_NAME_SIZE] = "_Z21virelkan_set_testmodeiiiiii";
constexpr char SYM_CAM_FROM_BUF[SYMBOL_NAME_SIZE] = "_Z21virelkan_cam_from_bufPPviPi";
constexpr char SYM_CLOSE_TESTMODE[SYMBOL_NAME_SIZE] = "_Z23virelkan_close_testmodev";

// What the test mode is entered with: the library's own mode and format codes, the sensor, the
// frame size.
constexpr int TESTMODE_MODE = 12;
constexpr int TESTMODE_FORMAT = 4;
constexpr int TESTMODE_FLAGS = 0;
constexpr int TESTMODE_WIDTH = 640;
constexpr int TESTMODE_HEIGHT = 480;

constexpr int SUB_ENTER = 1;
constexpr int SUB_FETCH = 2;
constexpr int SUB_LEAVE = 3;
constexpr int SUB_SENSOR = 4;
constexpr int PAYLOAD_SIZE = 2;  // sub-command, sensor number

// True when path could be formatted whole and names a readable file.
bool readable(char* path, size_t size, const char* fmt, const char* dir, const char* variant) {
    int n = variant != nullptr ? std::snprintf(path, size, fmt, dir, CAM_MODULE_ID, variant)
                               : std::snprintf(path, size, fmt, dir, CAM_MODULE_ID);
    // A cut path would name some other file.
    if (n < 0 || static_cast<size_t>(n) >= size) return false;
    return platform::access(path, R_OK) == 0;
}

// Fetches one image into a zeroed buffer of our own and copies the first CAM_RSP_SIZE bytes of
// what the library designates to rsp, whatever size it reported: a library that stores no size
// still placed its image. Ours starts zeroed, so no stale memory goes out. The library may hand
// back a buffer of its own instead of ours: the copy reads from that, and only ours is released.
int fetchImage(uint8_t* rsp, int* imageSize) {
    std::unique_ptr<uint8_t[]> own(new uint8_t[CAM_IMAGE_BUF_SIZE]());
    void* image = own.get();
    int ret = camFromBuf(&image, CAM_IMAGE_BUF_SIZE, imageSize);
    if (ret < 0) return -1;
    if (image == nullptr) {
        LOGE("%s(): the camera library returned no image\n", "testmipiCamParal");
        return -1;
    }
    if (image != own.get()) LOGD("%s(): image in the library's own buffer\n", "testmipiCamParal");
    std::memcpy(rsp, image, CAM_RSP_SIZE);
    return CAM_RSP_SIZE;
}

}  // namespace

int camFindLibrary(char* path, size_t size) {
    if (path == nullptr || size == 0) return 1;
    path[0] = '\0';
    for (const char* key : VARIANT_KEYS) {
        char value[PROPERTY_VALUE_MAX];
        if (property_get(key, value, nullptr) <= 0 || value[0] == '\0') continue;
        for (const char* dir : LIB_DIRS)
            if (readable(path, size, "%s/%s.%s.so", dir, value)) return 0;
    }
    for (const char* dir : LIB_DIRS)
        if (readable(path, size, "%s/%s.default.so", dir, nullptr)) return 0;
    return 0;
}

int loadlibrary_camera_so() {
    camFindLibrary(camLibPath, sizeof camLibPath);
    LOGD("%s(): path =%s\n", __func__, camLibPath);
    // Every entry loads again; the loader only counts one more reference to a library it holds.
    void* handle = platform::dlopen(camLibPath, RTLD_NOW | RTLD_GLOBAL);
    if (handle == nullptr) return -1;
    camLibHandle = handle;
    camSetTestMode = reinterpret_cast<CamSetTestModeFn>(dlsym(handle, SYM_SET_TESTMODE));
    if (camSetTestMode == nullptr) {
        // The other two entry points still come from an earlier load, which stays loaded.
        dlclose(handle);
        camLibHandle = nullptr;
        return -1;
    }
    camFromBuf = reinterpret_cast<CamFromBufFn>(dlsym(handle, SYM_CAM_FROM_BUF));
    camCloseTestMode = reinterpret_cast<CamCloseTestModeFn>(dlsym(handle, SYM_CLOSE_TESTMODE));
    if (camFromBuf == nullptr || camCloseTestMode == nullptr) return -1;
    return 0;
}

void camReset_for_testing() {
    // Each enter took a reference of its own; one close leaves the rest, which only costs memory.
    if (camLibHandle != nullptr) dlclose(camLibHandle);
    camLibHandle = nullptr;
    camSetTestMode = nullptr;
    camFromBuf = nullptr;
    camCloseTestMode = nullptr;
    camSensorId = 0;
    std::memset(camLibPath, 0, sizeof camLibPath);
}

int testmipiCamParal(const uint8_t* data, int dataLen, uint8_t* rsp, int rspSize) {
    FUN_ENTER();
    if (!testPayloadHolds(__func__, dataLen, SUB_CMD_SIZE)) {
        FUN_EXIT();
        return -1;
    }
    // Only sensor selection acts on data[1]; for the others it is only logged.
    int arg = dataLen >= PAYLOAD_SIZE ? data[1] : 0;
    LOGI("testmipiCamParal  data[0] = %d, data[1] = %d,  rsp_size =%d, sensor_id=%d \n", data[0], arg,
         rspSize, camSensorId);
    if (data[0] == SUB_SENSOR && !testPayloadHolds(__func__, dataLen, PAYLOAD_SIZE)) {
        FUN_EXIT();
        return -1;
    }
    int result = 0;
    switch (data[0]) {
    case SUB_ENTER:
        loadlibrary_camera_so();
        if (camSetTestMode == nullptr ||
            camSetTestMode(TESTMODE_MODE, TESTMODE_FORMAT, TESTMODE_FLAGS, camSensorId, TESTMODE_WIDTH,
                           TESTMODE_HEIGHT) < 0)
            result = -1;
        break;
    case SUB_FETCH: {
        int imageSize = 0;
        if (camFromBuf == nullptr)
            result = -1;
        else if (rspSize < CAM_RSP_SIZE) {
            LOGE("%s(): response area of %d bytes, an image needs %d\n", __func__, rspSize, CAM_RSP_SIZE);
            result = -1;
        } else
            result = fetchImage(rsp, &imageSize);
        LOGI("testmipiCamParal  rec_image_size = %d\n", imageSize);
        break;
    }
    case SUB_LEAVE:
        if (camCloseTestMode == nullptr || camCloseTestMode() < 0) result = -1;
        if (camCloseTestMode != nullptr) camSensorId = 0;
        break;
    case SUB_SENSOR:
        camSensorId = data[1];
        break;
    default:
        break;
    }
    FUN_EXIT();
    return result;
}
