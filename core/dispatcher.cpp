// Test-mode start-up and shut-down, the command table and dispatch, and command 0.
#include "core/dispatcher.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "audio/audio_in.h"
#include "audio/audio_out.h"
#include "audio/fm.h"
#include "core/connection.h"
#include "core/le_bytes.h"
#include "core/service_ctl.h"
#include "core/trace.h"
#include "core/version.h"
#include "devices/camera.h"
#include "devices/sensor.h"
#include "devices/sim_card.h"
#include "devices/tcard.h"
#include "driver/bus_tests.h"
#include "driver/test_driver.h"
#include "input/keypad.h"
#include "platform/handset_io.h"
#include "platform/power.h"
#include "platform/properties.h"
#include "power/charger.h"
#include "power/lights.h"
#include "wireless/bluetooth.h"
#include "wireless/gps.h"
#include "wireless/wifi.h"

// Indexed directly by command number. A null slot is a command without a handler, which
// test_DoTest answers with -1.
TestHandler commandTable[CMD_TABLE_SIZE];

namespace {

constexpr const char* DEFAULT_RELEASE = "2.3";
constexpr const char* WAKE_LOCK_ID = "wl_virelkan";
constexpr size_t PLATFORM_TEXT_SIZE = 128;
constexpr useconds_t TAKEOVER_PAUSE_US = 100000;
constexpr useconds_t SETTLE_PAUSE_US = 200000;
constexpr int TRACE_ON = 1;
constexpr int TRACE_OFF = 2;

// Every handler, in ascending command order.
const struct {
    // The handler is not passed its command number, so the two camera commands that share one
    // cannot be told apart inside it.
    uint32_t cmd;
    TestHandler handler;
} kHandlers[] = {
    {CMD_CORE, testReserved},
    {CMD_KPD, testKPD},
    {CMD_LCD, testLCD},
    {CMD_CAMERA, testmipiCamParal},
    {CMD_CAMERA_ALT, testmipiCamParal},
    {CMD_GPIO, testGpio},
    {CMD_TCARD, testTCard},
    {CMD_SIM, testSIM},
    {CMD_AUDIO_IN, testAudioIN},
    {CMD_AUDIO_OUT, testAudioOUT},
    {CMD_LKBV, testLKBV},
    {CMD_FM, testFM},
    {CMD_BT, testBT},
    {CMD_WIFI, testWIFI},
    {CMD_IIC, testIIC},
    {CMD_CHARGER, testCharger},
    {CMD_SENSOR, testSensor},
    {CMD_GPS, testGps},
};

// The platform text less its release: "Virelkan for android , " and the build date and time.
constexpr size_t PLATFORM_TEXT_FIXED = sizeof "Virelkan for android , " - 1 + sizeof __DATE__ - 1 + 1 + sizeof __TIME__ - 1;
// The fixed text takes 23 + 11 + 1 + 8 = 43 characters, which leaves 128 - 1 - 43 = 84 for the
// release.
constexpr int RELEASE_SHOWN_MAX = static_cast<int>(PLATFORM_TEXT_SIZE - 1 - PLATFORM_TEXT_FIXED);
char sPlatformText[PLATFORM_TEXT_SIZE];

// The result points into a static buffer that each call rewrites, so use or copy it before calling
// again.
const char* platformText() {
    char release[PROPERTY_VALUE_MAX];
    if (property_get("ro.build.version.release", release, nullptr) <= 0)
        std::snprintf(release, sizeof release, "%s", DEFAULT_RELEASE);
    // A release too long for the buffer is cut, never the build stamp after it: the text stays
    // within its 128 bytes and always ends with the agent's build date and time.
    std::snprintf(sPlatformText, sizeof sPlatformText, "Virelkan for android %.*s, %s %s", RELEASE_SHOWN_MAX,
                  release, __DATE__, __TIME__);
    return sPlatformText;
}

// Returns the text's length without the terminator, bounded by size.
int formatVersion(char* out, size_t size) {
    int n = std::snprintf(out, size, "Virelkan Version: %s %s", platformText(), VIRELKAN_VERSION);
    if (n < 0) return 0;
    // snprintf returns the length the whole text wanted, not what fitted: 70 characters into a
    // size of 64 must be reported as 63.
    return static_cast<size_t>(n) < size ? n : static_cast<int>(size) - 1;
}

}  // namespace

// Handlers call this before they read their payload. A length equal to need passes, and fn puts
// the calling handler's name in the log.
bool testPayloadHolds(const char* fn, int dataLen, int need) {
    if (dataLen >= need) return true;
    LOGE("%s(): short payload: %d bytes, need %d\n", fn, dataLen, need);
    return false;
}

// An out-of-range number leaves the table untouched, while a duplicate only warns and the later
// handler wins.
int testRegisterFun(uint32_t cmd, TestHandler handler) {
    if (cmd >= CMD_TABLE_SIZE) {
        AT_ASSERT(cmd < CMD_TABLE_SIZE);
        LOGE("%s(): Invalid: cmd = %d, max = %d\n", __func__, cmd, CMD_TABLE_SIZE);
        return -1;
    }
    if (commandTable[cmd] != nullptr) LOGW("%s(): cmd(%d) already register!\n", __func__, cmd);
    commandTable[cmd] = handler;
    return 0;
}

// Must finish before the first test_DoTest, since it fills the table. The wake lock comes first so
// that the handset does not suspend during the pauses below, which add up to at least 500 ms.
int test_Init() {
    acquire_wake_lock(PARTIAL_WAKE_LOCK, WAKE_LOCK_ID);
    FUN_ENTER();
    char version[VERSION_TEXT_SIZE];
    formatVersion(version, sizeof version);
    LOGD("%s(): %s\n", __func__, version);

    utilEnableService("media");
    utilDisableService("bootanim");
    utilDisableService("netd");
    utilDisableService("surfaceflinger");
    usleep(TAKEOVER_PAUSE_US);
    if (utilDisableService("zygote") >= 0) {
        int pid = utilGetPidByName("system_server");
        LOGD("%s(): system_service pid = %d\n", __func__, pid);
        // The pid must be positive, because kill(2) takes zero and negative values as process
        // groups.
        if (pid > 0) platform::kill(pid, SIGTERM);
    }
    usleep(SETTLE_PAUSE_US);
    // This second pass runs 200 ms after the SIGTERM and leaves out bootanim.
    utilDisableService("netd");
    utilDisableService("surfaceflinger");
    utilDisableService("zygote");
    usleep(SETTLE_PAUSE_US);

    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = signalProcess;
    sigemptyset(&sa.sa_mask);
    // SA_RESETHAND puts back the default action after one delivery, so a second SIGHUP ends the
    // process, while a first SIGABRT is still handled.
    sa.sa_flags = static_cast<int>(SA_RESETHAND | SA_NODEFER);
    sigaction(SIGHUP, &sa, nullptr);
    sigaction(SIGABRT, &sa, nullptr);

    // Emptying the table first lets a repeated start-up register everything without duplicate
    // warnings.
    std::memset(commandTable, 0, sizeof commandTable);
    for (const auto& h : kHandlers) testRegisterFun(h.cmd, h.handler);

    drvOpen();

    FUN_EXIT();
    return 0;
}

// The connection loop sends the result as four little-endian bytes, then that many bytes of rsp
// when it is positive: 73 goes out as 73, 0, 0, 0 and 73 bytes of text.
int test_DoTest(const uint8_t* req, int reqLen, uint8_t* rsp, int rspSize) {
    FUN_ENTER();
    // The receive block is reused between frames, so header fields past reqLen would be left over
    // from an earlier request, and the payload length below would turn negative.
    if (reqLen < DIAG_HEADER_SIZE) {  // no header to read: never reaches a handler
        LOGE("%s(): short frame: %d bytes, a header is %d\n", __func__, reqLen, DIAG_HEADER_SIZE);
        FUN_EXIT();
        return -1;
    }
    const DiagHeader* dh = reinterpret_cast<const DiagHeader*>(req);
    // The header's length is only logged and asserted on. The handler's payload length comes from
    // the bytes actually received.
    unsigned len = leRead16(dh->len);
    LOGD("%s(): test_DoTest dh->len=%d,req_len=%d\n", __func__, len, reqLen);
    AT_ASSERT(len <= static_cast<unsigned>(reqLen));
    AT_ASSERT(dh->type == DIAG_TYPE_TEST);
    if (dh->subtype >= CMD_TABLE_SIZE) {
        LOGE("%s(): invalid sub cmd: 0x%x\n", __func__, dh->subtype);
        return -1;
    }
    int result = -1;
    TestHandler handler = commandTable[dh->subtype];
    if (handler != nullptr) {
        result = handler(req + DIAG_HEADER_SIZE, reqLen - DIAG_HEADER_SIZE, rsp, rspSize);
        // With the loop's area of 2048 bytes, 2048 passes and 2049 becomes -1. This limits what is
        // sent, so a handler must itself keep its writes within rspSize.
        if (result > rspSize) {  // a reply longer than the area would send bytes beyond it
            LOGE("%s(): cmd %d answered %d bytes, more than its %d\n", __func__, dh->subtype, result,
                 rspSize);
            result = -1;
        }
    }
    FUN_EXIT();
    return result;
}

// Can run more than once, as the signal thread calls it for each recorded signal, even while a
// handler is busy on the loop's thread. The services stopped at start-up are not started again.
int test_Deinit() {
    FUN_ENTER();
    drvClose();
    release_wake_lock(WAKE_LOCK_ID);
    FUN_EXIT();
    return 0;
}

int testReserved(const uint8_t* data, int dataLen, uint8_t* rsp, int rspSize) {
    FUN_ENTER();
    if (!testPayloadHolds(__func__, dataLen, SUB_CMD_SIZE)) {
        FUN_EXIT();
        return -1;
    }
    LOGI("data[0] = %d\n", data[0]);
    // Zero is a reply without data. The trace switches and unknown sub-commands all answer it, so
    // the caller cannot tell them apart by the result.
    int result = 0;
    switch (data[0]) {
    case 0:
        result = formatVersion(reinterpret_cast<char*>(rsp), static_cast<size_t>(std::min(rspSize, VERSION_TEXT_SIZE)));
        break;
    case TRACE_ON:
        traceEnabled = 1;
        break;
    case TRACE_OFF:
        traceEnabled = 0;
        break;
    default:
        break;
    }
    FUN_EXIT();
    return result;
}
