// The MIPI camera test (commands 5 and 6): the camera library's test mode, one image, its first
// 768 bytes.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr size_t CAM_LIB_PATH_SIZE = 200;
constexpr int CAM_IMAGE_BUF_SIZE = 614400;  // one 640x480 frame at two bytes a pixel
constexpr int CAM_RSP_SIZE = 768;           // the part of the image answered

// The camera library's entry points, as the library exports them.
using CamSetTestModeFn = int (*)(int, int, int, int, int, int);
using CamFromBufFn = int (*)(void** buf, int capacity, int* size);
using CamCloseTestModeFn = int (*)();

extern int camSensorId;
extern char camLibPath[CAM_LIB_PATH_SIZE];
extern void* camLibHandle;
extern CamSetTestModeFn camSetTestMode;
extern CamFromBufFn camFromBuf;
extern CamCloseTestModeFn camCloseTestMode;

// Searches the variant libraries and the default one in the two library directories; path holds
// the one chosen, or the last one tried. 1 when path is missing, else 0.
int camFindLibrary(char* path, size_t size);
int loadlibrary_camera_so();
int testmipiCamParal(const uint8_t* data, int dataLen, uint8_t* rsp, int rspSize);

// For tests: no library held, no entry point, sensor 0 and an empty path, as at process start.
void camReset_for_testing();
