// The WiFi test (command 16): driver, supplicant, background access-point scan and its report.
#pragma once
#include <atomic>
#include <cstdint>

#include "core/wire.h"

// Flags of wifiStatus.
constexpr int WIFI_OPENED = 0x02;     // driver loaded, supplicant started, control connection open
constexpr int WIFI_SCANNING = 0x04;   // a background scan thread is running
constexpr int WIFI_SCAN_DONE = 0x08;  // the last background scan ended with access points

constexpr int WIFI_AP_TABLE_SIZE = 20;  // access points kept from one scan
constexpr int WIFI_TEXT_SIZE = 24;

struct WifiApInfo {
    uint8_t addr[6];            // BSSID octets, last octet first
    char mac[WIFI_TEXT_SIZE];   // BSSID as written in the scan result
    char name[WIFI_TEXT_SIZE];  // SSID, cut to 23 characters
    int32_t sig;                // signal level
};

int testWIFI(const uint8_t* data, int dataLen, uint8_t* rsp, int rspSize);

// For tests: the module's state, shared with the scan thread and changed together under the
// module's lock, and the steps the handler and the worker threads are made of.
extern std::atomic<int> wifiStatus;
extern std::atomic<int> apNum;
extern WifiApInfo apTable[WIFI_AP_TABLE_SIZE];
int wifiOpen();
int wifiClose();
// Parses the access-point lines of a scan-results reply of len bytes (header line first); reads
// nothing outside [reply, reply + len). Returns the number of records filled.
int wifiParseScanResults(const char* reply, int len, WifiApInfo* table, int max);
// Fills ap from the line [line, end); reads nothing outside it.
void wifiParseLine(const char* line, const char* end, WifiApInfo* ap);
int wifiCommand(const char* cmd, char* reply, int size);
void* wifiEventLoop(void* arg);
void* wifiScanThread(void* arg);
