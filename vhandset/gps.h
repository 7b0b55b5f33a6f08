// Control of the virtual handset's GPS receiver (the "gps" module): what it sees and its faults,
// all in virtual/gps, read at init and at start:
//   sat PRN SNR ELEVATION AZIMUTH AT_MS   a satellite in view from AT_MS after start
//   nmea SENTENCE                         a sentence reported every period while navigating
//   location LAT LON ALT SPEED BEARING ACCURACY   the fix, reported once 4 satellites are in view
//   report_ms N        the period of the reports (default 250)
//   init_ms N          init takes N ms (default 300)
//   init_status N      init answers N after its time (non-zero: failure, errno EIO)
//   init_never_returns 1
//   no_interface 1     the device hands out no interface
//   start_status N / stop_status N   start / stop answer N (non-zero: errno EIO)
//   late_report_ms N   one satellite report still arrives N ms after stop or cleanup returned
// Requests, the threads the interface had created and the reports are recorded as kind "gps"
// ("init", "create_thread gps_sv", "thread gps_sv running", "init returned 0", "start 0",
// "callback sv_status 3" when the count changes, "callback location", "callback nmea ...",
// "stop 0", "cleanup", "close", "late callback sv_status 4"). A thread of a cleaned-up interface records "thread ... ends".
#pragma once

namespace vhandset {
namespace gps {

constexpr const char* CONTROL_FILE = "/virtual/gps";
constexpr const char* KIND = "gps";
constexpr int DEFAULT_INIT_MS = 300;
constexpr int DEFAULT_REPORT_MS = 250;
constexpr int MAX_DELAY_MS = 60 * 1000;  // init_ms, report_ms and AT_MS
constexpr int MAX_PRN = 255;
constexpr int FIX_SATELLITES = 4;

}  // namespace gps
}  // namespace vhandset
