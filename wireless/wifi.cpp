// The WiFi test: opens the radio through the legacy WiFi library, scans for access points in a
// background thread and reports their BSSIDs and levels.
#include "wireless/wifi.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unistd.h>

#include "core/detached_thread.h"
#include "core/error_text.h"
#include "core/dispatcher.h"
#include "core/le_bytes.h"
#include "core/never_destroyed.h"
#include "core/trace.h"
#include "core/wire.h"
#include "platform/wifi.h"

std::atomic<int> wifiStatus{0};
std::atomic<int> apNum{0};
WifiApInfo apTable[WIFI_AP_TABLE_SIZE];

namespace {

constexpr const char* IFACE_PREFIX = "IFNAME=wlan0 ";
constexpr const char* CMD_SCAN_ACTIVE = "DRIVER SCAN-ACTIVE";
constexpr const char* CMD_SCAN = "SCAN";
constexpr const char* CMD_SCAN_RESULTS = "SCAN_RESULTS";
constexpr const char* EVENT_SCAN_RESULTS = "SCAN-RESULTS";
constexpr const char* EVENT_TERMINATING = "TERMINATING";
constexpr const char* REPLY_OK = "OK";
constexpr const char* RESULTS_HEADER_MARK = "bssid";

constexpr int SUB_OPEN = 1;
constexpr int SUB_SCAN = 2;
constexpr int SUB_LIST = 3;
constexpr int SUB_CLOSE = 4;
constexpr int SUB_LIST_LEVELS = 5;

constexpr int NO_P2P = 0;
constexpr int CMD_BUF_SIZE = 64;
constexpr int CMD_REPLY_SIZE = 64;
constexpr int RESULTS_SIZE = 4096;
constexpr int EVENT_BUF_SIZE = 128;
constexpr int LEVEL_TEXT_SIZE = 32;
constexpr int ERROR_TEXT_SIZE = 64;

constexpr int COMMAND_TRIES = 3;
constexpr unsigned COMMAND_RETRY_PAUSE_S = 1;
constexpr int CONNECT_TRIES = 5;
constexpr useconds_t CONNECT_PAUSE_US = 200000;
constexpr int SCAN_TRIES = 3;
constexpr useconds_t SCAN_RETRY_PAUSE_US = 1400000;
constexpr std::chrono::seconds SCAN_WAIT{4};
// A reopen waits this long for the previous event loop to see its supplicant go.
constexpr int EVENT_LOOP_END_WAIT_MS = 3000;
constexpr useconds_t EVENT_LOOP_END_POLL_US = 10000;

std::atomic<int> eventLoopRun{0};
char cmdBuf[CMD_BUF_SIZE];

// Hands the scan-complete event to the scanning thread; also guards the switch of wifiStatus,
// apNum and apTable between a finishing scan and close. Never destroyed: the event loop and a
// scan thread may still use them while the process exits.
NeverDestroyed<std::mutex> sScanLock;
NeverDestroyed<std::condition_variable> sScanCond;

// Every open and every close starts a new session. A worker thread belongs to the session it was
// started in and, once that has ended, stops touching the supplicant and the module's state: a
// scan that outlives close must not fill the cleared table, and an event loop that outlives close
// must not keep serving the next open.
std::atomic<unsigned> sSession{0};
std::atomic<int> sEventLoops{0};          // event-loop threads still running
std::atomic<bool> sScanThreadAlive{false};  // at most one scan thread, across sessions too
thread_local unsigned tScanSession = 0;     // the scan thread's session; 0 on other threads

// 0, or the pthread error (which pthread does not put in errno).
int startDetached(void* (*body)(void*), unsigned session) {
    return startDetachedThread(body, reinterpret_cast<void*>(static_cast<uintptr_t>(session)));
}

unsigned sessionOf(void* arg) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(arg)); }

// True on a scan thread whose WiFi session has been closed.
bool scanAbandoned() { return tScanSession != 0 && tScanSession != sSession.load(); }

// Waits, bounded, until the event loop of an earlier open has left; its supplicant is gone, so
// it returns from its wait at once.
void waitForEventLoopEnd() {
    for (int waited = 0; sEventLoops.load() > 0; waited += EVENT_LOOP_END_POLL_US / 1000) {
        if (waited >= EVENT_LOOP_END_WAIT_MS) {
            LOGW("%s(): previous event loop still running\n", __func__);
            return;
        }
        usleep(EVENT_LOOP_END_POLL_US);
    }
}

// Copies [p, end) up to the next tab into out (at most size - 1 characters, NUL-terminated);
// returns the position of that tab, or end.
const char* copyField(const char* p, const char* end, char* out, size_t size) {
    size_t n = 0;
    for (; p < end && *p != '\t'; ++p)
        if (n + 1 < size) out[n++] = *p;
    out[n] = '\0';
    return p;
}

const char* skipField(const char* p, const char* end) {
    while (p < end && *p != '\t') ++p;
    return p;
}

// Steps over the tab that ended a field, and over a second one right after it.
const char* stepTabs(const char* p, const char* end) {
    for (int i = 0; i < 2 && p < end && *p == '\t'; ++i) ++p;
    return p;
}

uint8_t hexOctet(const char* text) { return static_cast<uint8_t>(std::strtoul(text, nullptr, 16)); }

int32_t signedLevel(const char* text) {
    errno = 0;
    long v = std::strtol(text, nullptr, 10);
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

// The octets of the written BSSID, first octet into byte 5; missing parts stay 0.
void parseBssid(const char* mac, uint8_t addr[6]) {
    const char* p = mac;
    addr[5] = hexOctet(p);
    for (int i = 4; i >= 0; --i) {
        p = std::strchr(p, ':');
        if (p == nullptr) return;
        ++p;
        addr[i] = hexOctet(p);
    }
}

}  // namespace

static int wifiGetStatus() {
    int status = wifiStatus.load();
    LOGD("%s(): status = %d\n", __func__, status);
    return status;
}

int wifiCommand(const char* cmd, char* reply, int size) {
    AT_ASSERT(cmd != nullptr && reply != nullptr && size >= 1);
    if (cmd == nullptr || reply == nullptr || size < 1) return -1;
    std::snprintf(cmdBuf, sizeof cmdBuf, "%s%s", IFACE_PREFIX, cmd);
    for (int attempt = 0; attempt < COMMAND_TRIES; ++attempt) {
        if (attempt > 0 && scanAbandoned()) {  // not into the connection of the next open
            LOGW("%s(): wifi closed, '%s' not retried\n", __func__, cmd);
            return -1;
        }
        size_t len = static_cast<size_t>(size) - 1;
        if (wifi_command(cmdBuf, reply, &len) == 0) {
            if (len > static_cast<size_t>(size) - 1) len = static_cast<size_t>(size) - 1;
            reply[len] = '\0';
            return static_cast<int>(len);
        }
        int err = errno;
        char text[ERROR_TEXT_SIZE];
        LOGW("%s(): '%s'(%d): error, %s(%d)\n", __func__, cmdBuf, attempt,
             errorText(err, text, sizeof text), err);
        sleep(COMMAND_RETRY_PAUSE_S);
    }
    LOGE("%s(): '%s' retry %d, always fail!\n", __func__, cmd, COMMAND_TRIES);
    return -1;
}

void wifiParseLine(const char* line, const char* end, WifiApInfo* ap) {
    std::memset(ap, 0, sizeof *ap);
    const char* p = copyField(line, end, ap->mac, sizeof ap->mac);
    parseBssid(ap->mac, ap->addr);
    AT_ASSERT(p < end);
    p = stepTabs(p, end);

    p = skipField(p, end);  // frequency
    AT_ASSERT(p < end);
    p = stepTabs(p, end);

    char level[LEVEL_TEXT_SIZE];
    p = copyField(p, end, level, sizeof level);
    AT_ASSERT(p < end);
    ap->sig = signedLevel(level);
    p = stepTabs(p, end);

    p = skipField(p, end);  // flags
    AT_ASSERT(p < end);
    p = stepTabs(p, end);

    copyField(p, end, ap->name, sizeof ap->name);
    LOGI("mac = %s, name = %s, sig = %d\n", ap->mac, ap->name, ap->sig);
}

int wifiParseScanResults(const char* reply, int len, WifiApInfo* table, int max) {
    if (reply == nullptr || len <= 0 || table == nullptr) return 0;
    const char* end = reply + len;
    const char* p = static_cast<const char*>(std::memchr(reply, '\n', static_cast<size_t>(len)));
    if (p == nullptr) return 0;
    ++p;
    int count = 0;
    while (count < max && p < end) {
        const char* eol = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        if (eol == nullptr) eol = end;
        wifiParseLine(p, eol, &table[count++]);
        p = eol < end ? eol + 1 : end;
    }
    return count;
}

static int wifiGetScanResult(WifiApInfo* table, int max) {
    FUN_ENTER();
    AT_ASSERT(table != nullptr && max >= 1);
    if (table == nullptr || max < 1) return -2;
    char results[RESULTS_SIZE];
    std::memset(results, 0, sizeof results);
    int n = wifiCommand(CMD_SCAN_RESULTS, results, sizeof results);
    if (n <= 0 || std::strstr(results, RESULTS_HEADER_MARK) == nullptr) {
        LOGE("%s(): scan results fail: %s\n", __func__, results);
        return -2;
    }
    int count = wifiParseScanResults(results, n, table, max);
    FUN_EXIT();
    return count;
}

static int wifiSyncScanAP(WifiApInfo* table, int max) {
    AT_ASSERT(table != nullptr && max >= 1);
    if (table == nullptr || max < 1) return -2;
    char reply[CMD_REPLY_SIZE];
    std::memset(reply, 0, sizeof reply);
    int r = wifiCommand(CMD_SCAN_ACTIVE, reply, sizeof reply);
    if (r <= 0 || std::strstr(reply, REPLY_OK) == nullptr)
        LOGE("%s(): scan passive fail: %s\n", __func__, reply);

    if (scanAbandoned()) {
        LOGW("%s(): wifi closed, scan abandoned\n", __func__);
        return -2;
    }
    std::memset(reply, 0, sizeof reply);
    r = wifiCommand(CMD_SCAN, reply, sizeof reply);
    if (r <= 0 || std::strstr(reply, REPLY_OK) == nullptr) {
        LOGE("%s(): scan fail: %s\n", __func__, reply);
        return -2;
    }

    // The deadline is the current time in whole seconds plus the wait.
    auto deadline = std::chrono::system_clock::from_time_t(time(nullptr)) + SCAN_WAIT;
    bool abandoned;
    std::cv_status w = std::cv_status::no_timeout;
    {
        std::unique_lock<std::mutex> lock(*sScanLock);
        abandoned = scanAbandoned();  // close wakes the wait, under this lock
        if (!abandoned) w = sScanCond->wait_until(lock, deadline);
    }
    if (abandoned || scanAbandoned()) {
        LOGW("%s(): wifi closed, scan abandoned\n", __func__);
        return -2;
    }
    if (w == std::cv_status::no_timeout) {
        LOGD("%s(): wait done.\n", __func__);
    } else {
        char text[ERROR_TEXT_SIZE];
        LOGW("%s(): wait timeout or error: %s!\n", __func__, errorText(ETIMEDOUT, text, sizeof text));
    }

    int count = wifiGetScanResult(table, max);
    FUN_EXIT();
    return count;
}

void* wifiScanThread(void* arg) {
    tScanSession = sessionOf(arg);
    LOGD("%s(): ---- wifiScanThread enter ----\n", __func__);
    // Filled here and published whole, so that close never races a half-written table.
    WifiApInfo found[WIFI_AP_TABLE_SIZE];
    std::memset(found, 0, sizeof found);
    int num = 0;
    for (int attempt = 0; attempt < SCAN_TRIES; ++attempt) {
        // Checked before every attempt: the pause after an empty scan can outlast a close, and
        // the attempt's first command would go into the next session's connection.
        if (scanAbandoned()) break;
        num = wifiSyncScanAP(found, WIFI_AP_TABLE_SIZE);
        if (num != 0 || scanAbandoned()) break;
        usleep(SCAN_RETRY_PAUSE_US);
        LOGD("%s(): ---- wifi retry scan ----\n", __func__);
    }

    bool current;
    {
        std::lock_guard<std::mutex> lock(*sScanLock);
        current = tScanSession == sSession.load();
        if (current) {
            if (num > 0) std::memcpy(apTable, found, sizeof(WifiApInfo) * static_cast<size_t>(num));
            apNum = num;
            int status = wifiStatus.load() & ~WIFI_SCANNING;
            wifiStatus = num > 0 ? status | WIFI_SCAN_DONE : status;
        }
    }
    sScanThreadAlive = false;  // from here on this thread touches nothing but the log
    if (!current) LOGD("%s(): wifi closed during the scan, results dropped\n", __func__);
    LOGD("%s(): ---- wifiScanThread exit: num = %d ----\n", __func__, num);
    return nullptr;
}

static int wifiAsyncScanAP() {
    FUN_ENTER();
    bool opened, scanning, ending;
    unsigned session;
    {
        std::lock_guard<std::mutex> lock(*sScanLock);
        int status = wifiStatus.load();
        opened = (status & WIFI_OPENED) != 0;
        scanning = (status & WIFI_SCANNING) != 0;
        ending = sScanThreadAlive.load();
        session = sSession.load();
        if (opened && !scanning && !ending) {
            wifiStatus = (status & ~WIFI_SCAN_DONE) | WIFI_SCANNING;
            sScanThreadAlive = true;
        }
    }

    if (!opened) {
        LOGD("%s(): wifi not opened\n", __func__);
        return -1;
    }
    if (scanning) {
        LOGD("%s(): already scannning...\n", __func__);
        return 0;
    }
    if (ending) {
        // The scan of a closed session is still winding down; the next poll starts a new one.
        LOGD("%s(): previous scan still ending\n", __func__);
        FUN_EXIT();
        return 0;
    }
    if (int err = startDetached(wifiScanThread, session); err != 0) {
        {
            std::lock_guard<std::mutex> lock(*sScanLock);
            if (session == sSession.load()) wifiStatus = wifiStatus.load() & ~WIFI_SCANNING;
            sScanThreadAlive = false;
        }
        LOGE("%s(): cannot start the scan thread (%d)\n", __func__, err);
        return -1;
    }
    FUN_EXIT();
    return 0;
}

void* wifiEventLoop(void* arg) {
    const unsigned session = sessionOf(arg);
    LOGD("%s(): ---- wifiEventLoop enter ----\n", __func__);
    char event[EVENT_BUF_SIZE];
    event[EVENT_BUF_SIZE - 1] = '\0';
    while (eventLoopRun.load() != 0 && sSession.load() == session) {
        event[0] = '\0';
        int n = wifi_wait_for_event(event, EVENT_BUF_SIZE - 1);
        if (n > 0 && std::strstr(event, EVENT_SCAN_RESULTS) != nullptr) {
            LOGD("%s(): .... scan complete ....\n", __func__);
            std::lock_guard<std::mutex> lock(*sScanLock);
            sScanCond->notify_one();
        }
        if (std::strstr(event, EVENT_TERMINATING) != nullptr) break;
    }
    LOGD("%s(): ---- wifiEventLoop exit ----\n", __func__);
    --sEventLoops;
    return nullptr;
}

int wifiOpen() {
    FUN_ENTER();
    if (is_wifi_driver_loaded() != 0) wifiClose();
    waitForEventLoopEnd();

    if (wifi_load_driver() != 0) {
        LOGE("%s(): wifi_load_driver fail!\n", __func__);
        return -1;
    }
    if (wifi_start_supplicant(NO_P2P) != 0) {
        wifi_unload_driver();
        LOGE("%s(): wifi_start_supplicant fail!\n", __func__);
        return -2;
    }
    bool connected = false;
    for (int attempt = 0; attempt < CONNECT_TRIES && !connected; ++attempt) {
        usleep(CONNECT_PAUSE_US);
        connected = wifi_connect_to_supplicant() == 0;
    }
    if (!connected) {
        wifi_stop_supplicant(NO_P2P);
        wifi_unload_driver();
        LOGE("%s(): wifi_connect_to_supplicant fail!\n", __func__);
        return -3;
    }

    unsigned session;
    {
        std::lock_guard<std::mutex> lock(*sScanLock);
        session = ++sSession;
        wifiStatus = 0;
        eventLoopRun = 1;
        apNum = -1;
    }
    ++sEventLoops;
    if (startDetached(wifiEventLoop, session) != 0) --sEventLoops;
    wifiStatus |= WIFI_OPENED;
    FUN_EXIT();
    return 0;
}

int wifiClose() {
    FUN_ENTER();
    {
        std::lock_guard<std::mutex> lock(*sScanLock);
        ++sSession;  // workers of the closing session stop here
        eventLoopRun = 0;
    }

    wifi_stop_supplicant(NO_P2P);
    wifi_unload_driver();
    wifi_close_supplicant_connection();

    {
        std::lock_guard<std::mutex> lock(*sScanLock);
        wifiStatus = 0;
        std::memset(apTable, 0, sizeof apTable);
        apNum = 0;
        sScanCond->notify_all();  // a scan waiting for its results gives up now
    }
    FUN_EXIT();
    return 0;
}

static int wifiGetAPs(WifiApInfo* dest, int max) {
    FUN_ENTER();
    int n;
    {
        std::lock_guard<std::mutex> lock(*sScanLock);
        n = apNum.load();
        if (n <= 0) return -1;
        if (n > max) n = max;
        std::memcpy(dest, apTable, sizeof(WifiApInfo) * static_cast<size_t>(n));
    }
    FUN_EXIT();
    return n;
}

int testWIFI(const uint8_t* data, int dataLen, uint8_t* rsp, int rspSize) {
    FUN_ENTER();
    if (!testPayloadHolds(__func__, dataLen, SUB_CMD_SIZE)) {
        FUN_EXIT();
        return -1;
    }
    LOGI("data[0] = %d\n", data[0]);
    int status = wifiGetStatus();
    int result = 0;
    switch (data[0]) {
    case SUB_OPEN:
        if ((status & WIFI_OPENED) == 0 && wifiOpen() < 0) result = -1;
        break;
    case SUB_SCAN:
        if ((status & WIFI_SCAN_DONE) != 0) break;
        if ((status & WIFI_SCANNING) == 0) wifiAsyncScanAP();
        result = -1;
        break;
    case SUB_LIST:
    case SUB_LIST_LEVELS: {
        const int recordSize = data[0] == SUB_LIST ? WIFI_LIST_RECORD_SIZE : WIFI_LIST_LEVELS_RECORD_SIZE;
        WifiApInfo aps[WIFI_AP_REPORT_MAX];
        int n = wifiGetAPs(aps, WIFI_AP_REPORT_MAX);
        if (n > rspSize / recordSize) n = rspSize / recordSize;
        if (n <= 0) {
            result = -1;
            break;
        }
        for (int i = 0; i < n; ++i) {
            uint8_t* out = rsp + i * recordSize;
            for (int j = 0; j < 6; ++j) out[j] = aps[i].addr[5 - j];
            if (recordSize == WIFI_LIST_LEVELS_RECORD_SIZE) {
                leWrite32(out + 6, static_cast<uint32_t>(aps[i].sig));
            }
        }
        result = n * recordSize;
        break;
    }
    case SUB_CLOSE:
        wifiClose();
        break;
    default:
        break;
    }
    FUN_EXIT();
    return result;
}
