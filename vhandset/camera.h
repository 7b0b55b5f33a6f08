// Control of the virtual handset's camera library: its faults and the test pattern it draws.
//
// virtual/camera holds the faults, one "KEY VALUE" per line, read on every call:
//   sensors N              sensors 0..N-1 exist (default 2, at most 16); set_testmode fails for others
//   set_testmode_fail 1    set_testmode answers -1
//   from_buf_fail 1        cam_from_buf answers -1
//   close_testmode_fail 1  close_testmode answers -1
//   short_image N          cam_from_buf reports N bytes; the frame past them is stale filler
//   own_buffer 1           cam_from_buf hands back a buffer of its own in place of the caller's
//   no_size 1              cam_from_buf places the whole frame but stores no size
// Every call is recorded as kind "camera" ("camera set_testmode 12 4 0 1 640 480",
// "camera cam_from_buf 614400", "camera image 614400", "camera close_testmode"). The decoy
// (vendor/lib/hw/camera.vx68.so, another board's library) records "decoy ..." and never enters
// the test mode.
//
// The image is RGB565, little-endian, row after row. Row 0 is the pattern: eight bars of
// BAR_WIDTH pixels, repeating across the row, sensor s starting at colour s (mod 8).
#pragma once
#include <cstdint>

namespace vhandset {
namespace camera {

constexpr const char* CONTROL_FILE = "/virtual/camera";
constexpr int DEFAULT_SENSORS = 2;
constexpr int MAX_SENSORS = 16;  // a handset has a few camera sensors
constexpr int BYTES_PER_PIXEL = 2;
constexpr int FRAME_BYTES = 640 * 480 * BYTES_PER_PIXEL;
constexpr int BAR_WIDTH = 48;
constexpr int BAR_COUNT = 8;
constexpr uint8_t STALE_BYTE = 0xEE;

// White, yellow, cyan, green, magenta, red, blue, black.
constexpr uint16_t BAR_COLOURS[BAR_COUNT] = {0xFFFF, 0xFFE0, 0x07FF, 0x07E0, 0xF81F, 0xF800, 0x001F, 0x0000};

inline uint16_t pixelAt(int sensor, int x) {
    int bar = (x / BAR_WIDTH + (sensor % BAR_COUNT + BAR_COUNT)) % BAR_COUNT;
    return BAR_COLOURS[bar];
}

}  // namespace camera
}  // namespace vhandset
