// The platform's GPS interface as the agent reaches it: the "gps" hardware module's device hands
// out the interface, which reports through a callback record on threads the agent creates for it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <pthread.h>

#include "platform/handset_abi.h"
#include "platform/hardware.h"

#define GPS_HARDWARE_MODULE_ID "gps"
#define GPS_DEVICE_NAME "gps"

constexpr int GPS_MAX_SVS = 32;

// Values of GpsStatus::status.
constexpr uint16_t GPS_STATUS_SESSION_BEGIN = 1;
constexpr uint16_t GPS_STATUS_SESSION_END = 2;
constexpr uint16_t GPS_STATUS_ENGINE_ON = 3;
constexpr uint16_t GPS_STATUS_ENGINE_OFF = 4;

struct GpsLocation {
    size_t size;
    uint16_t flags;
    double latitude;
    double longitude;
    double altitude;
    float speed;
    float bearing;
    float accuracy;
    int64_t timestamp;
};

struct GpsStatus {
    size_t size;
    uint16_t status;
};

struct GpsSvInfo {
    size_t size;
    int prn;
    float snr;
    float elevation;
    float azimuth;
};

struct GpsSvStatus {
    size_t size;
    int num_svs;  // entries of sv_list in use
    GpsSvInfo sv_list[GPS_MAX_SVS];
    uint32_t ephemeris_mask;
    uint32_t almanac_mask;
    uint32_t used_in_fix_mask;
};

using gps_location_callback = void (*)(GpsLocation* location);
using gps_status_callback = void (*)(GpsStatus* status);
using gps_sv_status_callback = void (*)(GpsSvStatus* svStatus);
using gps_nmea_callback = void (*)(int64_t timestamp, const char* nmea, int length);
using gps_set_capabilities = void (*)(uint32_t capabilities);
using gps_acquire_wakelock = void (*)();
using gps_release_wakelock = void (*)();
// The interface's threads come from its user: start(arg) runs on a new thread called name.
using gps_create_thread = pthread_t (*)(const char* name, void (*start)(void*), void* arg);
using gps_request_utc_time = void (*)();

// Handed to init; size is sizeof the record, checked by the interface.
struct GpsCallbacks {
    size_t size;
    gps_location_callback location_cb;
    gps_status_callback status_cb;
    gps_sv_status_callback sv_status_cb;
    gps_nmea_callback nmea_cb;
    gps_set_capabilities set_capabilities_cb;
    gps_acquire_wakelock acquire_wakelock_cb;
    gps_release_wakelock release_wakelock_cb;
    gps_create_thread create_thread_cb;
    gps_request_utc_time request_utc_time_cb;
};
static_assert(handsetLayout(sizeof(GpsCallbacks), 40), "the handset's GPS interface expects a 40-byte callback record");

// init may take long and creates the interface's threads through create_thread_cb; 0 on success.
// start and stop answer 0 on success; the receiver then reports through the callbacks.
struct GpsInterface {
    size_t size;
    int (*init)(GpsCallbacks* callbacks);
    int (*start)();
    int (*stop)();
    void (*cleanup)();
};

struct gps_device_t {
    hw_device_t common;
    const GpsInterface* (*get_gps_interface)(gps_device_t* device);
};
