// The GPS test (command 22): the "gps" module's interface, initialised on a processing thread of
// its own, navigation, and the satellite count.
#pragma once
#include <atomic>
#include <cstdint>
#include <pthread.h>

#include "platform/gps.h"

// Flags of sGpsFlags, under sGpsMutex.
constexpr int GPS_INIT_REQ = 0x01;   // init requested
constexpr int GPS_INIT_FAIL = 0x02;  // init failed
constexpr int GPS_INITED = 0x04;     // interface initialised
constexpr int GPS_START_REQ = 0x08;  // start requested while init is pending
constexpr int GPS_STOP_REQ = 0x10;   // stop requested while init is pending

// sGpsThread when no processing thread runs.
extern const pthread_t GPS_NO_THREAD;

extern const hw_module_t* sGpsModule;
extern gps_device_t* sGpsDevice;
extern const GpsInterface* sGpsInterface;
extern std::atomic<int> sSvNum;
extern GpsCallbacks sGpsCallbacks;

// sGpsFlags and sGpsThread as seen under sGpsMutex.
int gpsFlags();
pthread_t gpsThread();

int testGps(const uint8_t* data, int dataLen, uint8_t* rsp, int rspSize);

int gpsOpen();
int gpsStart();
int gpsStop();
int gpsClose();
int gpsGetSvNum();
void* processThread(void* arg);

void location_callback(GpsLocation* location);
void status_callback(GpsStatus* status);
void sv_status_callback(GpsSvStatus* svStatus);
void nmea_callback(int64_t timestamp, const char* nmea, int length);
void set_capabilities_callback(uint32_t capabilities);
void acquire_wakelock_callback();
void release_wakelock_callback();
pthread_t create_thread_callback(const char* name, void (*start)(void*), void* arg);
void request_utc_time_callback();

// For tests: the interface cleaned up and closed, the processing thread waited for as close waits,
// and the satellite count as at process start.
void gpsReset_for_testing();
