// Control of the virtual handset's WiFi: the access points the supplicant stand-in sees, the
// faults it shows, and what state the driver, supplicant and connection are in.
//
// Settings live in files of the root, so that they reach an agent in another process:
//   virtual/wifi_aps            the access points, one per line: BSSID FREQUENCY LEVEL FLAGS SSID
//   virtual/wifi_control        faults, one per line (see the setters below for the keys); a value
//                               out of its range is reported with the file and line, and ignored
//   virtual/wifi_scan_results   when present, the exact SCAN_RESULTS reply (header included)
// Everything the agent called is recorded as kind "wifi" ("load_driver", "command IFNAME=...").
#pragma once
#include <string>
#include <vector>

namespace vhandset {
namespace wifi {

constexpr int ALWAYS = -1;  // a count meaning "every time"

struct AccessPoint {
    std::string bssid;
    int frequency;
    int level;
    std::string flags;
    std::string ssid;
};

// Faults (keys of virtual/wifi_control).
void setLoadDriverFails(bool fails);           // load_driver_fail 1
void setStartSupplicantFails(bool fails);      // start_supplicant_fail 1
void setConnectFailures(int attempts);         // connect_failures N: the first N attempts fail
void setScanEventDelayMs(int ms);              // scan_event_delay_ms N: results event after SCAN
void setScanEventDropped(bool dropped);        // scan_event_drop 1: no results event at all
void setEmptyScans(int scans);                 // empty_scans N: the first N scans find nothing
void setTerminateDelayMs(int ms);              // terminate_delay_ms N: TERMINATING comes late
// The first `times` sendings of command (without the IFNAME prefix) fail in transport
// (non-zero, errno ETIMEDOUT), or are answered "FAIL".
void failCommand(const std::string& command, int times);    // command_error N TEXT
void refuseCommand(const std::string& command, int times);  // command_refuse N TEXT
// A transport failure first blocks the caller ms milliseconds, as a control socket that does not
// answer does (0: it fails at once).
void setCommandTimeoutMs(int ms);                           // command_timeout_ms N
// A "FAIL" reply also makes wifi_command return non-zero, as the handset's library does (the
// reply is still placed in the buffer).
void setFailReplyFails(bool fails);                         // fail_reply_fails 1

// Inputs.
void setAccessPoints(const std::vector<AccessPoint>& aps);
std::vector<AccessPoint> accessPoints();
void setScanResultsReply(const std::string& reply);  // exactly what SCAN_RESULTS answers
void setDriverLoaded(bool loaded);                   // as if something else had loaded it

// The header line the supplicant prints above its access points.
extern const char* const SCAN_RESULTS_HEADER;

// Observations.
bool driverLoaded();
bool supplicantRunning();
bool connected();
int eventWaiters();     // threads inside wifi_wait_for_event now
int maxEventWaiters();  // the most there ever were at once
int scanRequests();     // SCAN commands accepted

}  // namespace wifi
}  // namespace vhandset
