// The virtual handset's camera library: the three test-mode entry points, a colour-bar test
// pattern per sensor, and the faults of virtual/camera.
//
// The entry points keep C++ linkage on purpose: the agent finds them by their mangled names.
// Built without CAMERA_NO_SET_TESTMODE / CAMERA_NO_FROM_BUF / CAMERA_NO_CLOSE_TESTMODE it exports
// all three; each define leaves one out, for the libraries that lack an entry point. Built with
// CAMERA_DECOY it is another board's library, whose test mode never starts here.
#include <cstdint>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>

#include "vhandset/camera.h"
#include "vhandset/handset.h"
#include "vhandset/settings.h"

#ifndef CAMERA_LIBRARY_NAME
#define CAMERA_LIBRARY_NAME "camera"
#endif

namespace {

using namespace vhandset::camera;

struct Settings {
    int sensors = DEFAULT_SENSORS;
    bool setTestModeFails = false;
    int shortImage = -1;  // bytes reported, when short
    bool ownBuffer = false;
    bool noSize = false;
    bool fromBufFails = false;
    bool closeFails = false;
};

// The faults' numbers and the range of each.
const vhandset::SettingKey kNumbers[] = {
    {"sensors", 0, MAX_SENSORS},  {"set_testmode_fail", 0, 1}, {"short_image", 0, FRAME_BYTES},
    {"own_buffer", 0, 1},         {"from_buf_fail", 0, 1},     {"close_testmode_fail", 0, 1},
    {"no_size", 0, 1},
};

// A line with a bad number is reported and left out.
Settings readSettings() {
    Settings s;
    for (const auto& line : vhandset::settingLines(CONTROL_FILE)) {
        const std::string& key = line.words[0];
        int value = 0;
        std::vector<std::string> rest(line.words.begin() + 1, line.words.end());
        if (!vhandset::settingKeyNumber(CONTROL_FILE, line.number, key, rest, kNumbers, std::size(kNumbers), &value))
            continue;
        if (key == "sensors") s.sensors = value;
        else if (key == "set_testmode_fail") s.setTestModeFails = value != 0;
        else if (key == "short_image") s.shortImage = value;
        else if (key == "own_buffer") s.ownBuffer = value != 0;
        else if (key == "no_size") s.noSize = value != 0;
        else if (key == "from_buf_fail") s.fromBufFails = value != 0;
        else if (key == "close_testmode_fail") s.closeFails = value != 0;
    }
    return s;
}

std::mutex sLock;
bool sInTestMode = false;
int sSensor = 0;
int sWidth = 0, sHeight = 0;
// The buffer the library hands back instead of the caller's, as some sensor drivers do.
[[maybe_unused]] uint8_t sOwnFrame[FRAME_BYTES];

// Fills size bytes of the frame with the sensor's bars; what lies past it becomes stale filler, as
// a sensor's DMA buffer leaves it.
[[maybe_unused]] void drawFrame(uint8_t* out, int capacity, int size, int sensor, int width) {
    for (int i = 0; i + 1 < capacity; i += 2) {
        int x = (i / 2) % width;
        uint16_t pixel = i < size ? pixelAt(sensor, x) : 0;
        out[i] = i < size ? static_cast<uint8_t>(pixel & 0xff) : STALE_BYTE;
        out[i + 1] = i + 1 < size ? static_cast<uint8_t>(pixel >> 8) : STALE_BYTE;
    }
}

}  // namespace

#ifndef CAMERA_NO_SET_TESTMODE
int virelkan_set_testmode(int mode, int format, int flags, int sensor, int width, int height) {
    std::lock_guard<std::mutex> lock(sLock);
    vhandset::record("camera", CAMERA_LIBRARY_NAME " set_testmode %d %d %d %d %d %d", mode, format,
                     flags, sensor, width, height);
    Settings s = readSettings();
#ifdef CAMERA_DECOY
    return -1;  // built for another board: its sensors are not on this one
#endif
    if (s.setTestModeFails || sensor < 0 || sensor >= s.sensors || width <= 0 || height <= 0 ||
        width * height * BYTES_PER_PIXEL > FRAME_BYTES)
        return -1;
    sInTestMode = true;
    sSensor = sensor;
    sWidth = width;
    sHeight = height;
    return 0;
}
#endif

#ifndef CAMERA_NO_FROM_BUF
int virelkan_cam_from_buf(void** buf, int capacity, int* size) {
    std::lock_guard<std::mutex> lock(sLock);
    vhandset::record("camera", CAMERA_LIBRARY_NAME " cam_from_buf %d", capacity);
    Settings s = readSettings();
    if (!sInTestMode || s.fromBufFails || buf == nullptr || *buf == nullptr || size == nullptr) return -1;
    int frame = sWidth * sHeight * BYTES_PER_PIXEL;
    uint8_t* out = static_cast<uint8_t*>(*buf);
    if (s.ownBuffer) {
        out = sOwnFrame;
        capacity = FRAME_BYTES;
        *buf = sOwnFrame;
    }
    if (capacity < frame) return -1;
    int reported = s.shortImage >= 0 && s.shortImage < frame ? s.shortImage : frame;
    drawFrame(out, frame, reported, sSensor, sWidth);
    if (!s.noSize) *size = reported;
    vhandset::record("camera", CAMERA_LIBRARY_NAME " image %d%s", reported, s.ownBuffer ? " own_buffer" : "");
    return 0;
}
#endif

#ifndef CAMERA_NO_CLOSE_TESTMODE
int virelkan_close_testmode() {
    std::lock_guard<std::mutex> lock(sLock);
    vhandset::record("camera", CAMERA_LIBRARY_NAME " close_testmode");
    if (readSettings().closeFails) return -1;
    sInTestMode = false;
    return 0;
}
#endif
