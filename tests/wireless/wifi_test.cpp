// The WiFi test's requests: open and its failures, close, scan polling, the two listings and the
// supplicant command transport.
#include <algorithm>

#include "tests/wireless/wifi_fixture.h"

namespace {

using Strings = std::vector<std::string>;
using Bytes = std::vector<uint8_t>;

// The calls a successful open records, in order. Tests compare the whole vector, so an extra,
// missing or reordered call fails them.
const Strings kOpenCalls = {"load_driver", "start_supplicant 0", "connect_to_supplicant"};
// The calls a close records. They are the same whether or not anything was open, which
// CloseFromAnyStateLeavesItClosed relies on.
const Strings kCloseCalls = {"stop_supplicant 0", "unload_driver", "close_supplicant_connection"};

Strings concat(Strings a, const Strings& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The result of wifiOpen is dropped here, so a caller that needs success has to look at wifiStatus
// afterwards.
int64_t openDurationMs() {
    auto t0 = vhandset::monotonicMs();
    wifiOpen();
    return vhandset::monotonicMs() - t0;
}

// Sub-command 2 polls the scan, 3 and 5 are the listings. Before an open all three answer -1, and
// the poll must neither start a scan thread nor reach the WiFi layer.
TEST_F(WifiTest, ScanBeforeOpenAnswersMinusOneAndStartsNothing) {
    EXPECT_EQ(sub(2).result, -1);
    EXPECT_EQ(countLog("wifiAsyncScanAP(): wifi not opened"), 1);
    EXPECT_EQ(countLog("wifiScanThread(): ---- wifiScanThread enter ----"), 0);
    EXPECT_TRUE(vhandset::records("wifi").empty());
    EXPECT_EQ(sub(3).result, -1);
    EXPECT_EQ(sub(5).result, -1);
}

TEST_F(WifiTest, OpenStartsDriverSupplicantConnectionAndEventLoop) {
    EXPECT_EQ(sub(1).result, 0);
    EXPECT_EQ(vhandset::records("wifi"), kOpenCalls);
    EXPECT_EQ(wifiStatus.load(), WIFI_OPENED);
    // -1 marks an open session without scan results yet; a closed one holds 0.
    EXPECT_EQ(apNum.load(), -1);
    // The event loop runs on its own thread and may begin waiting after the open has returned,
    // hence the wait instead of a direct check.
    EXPECT_TRUE(waitFor([] { return vhandset::wifi::eventWaiters() == 1; }, 2000));
    EXPECT_EQ(countLog("wifiEventLoop(): ---- wifiEventLoop enter ----"), 1);

    EXPECT_EQ(sub(1).result, 0);  // already open: nothing more
    EXPECT_EQ(vhandset::records("wifi"), kOpenCalls);
}

// Each row makes one step of the open fail and lists the calls expected: a failed supplicant start
// unloads the driver, and a failed connection also stops the supplicant first. wifiOpen tells the
// steps apart as -1, -2 and -3.
TEST_F(WifiTest, EachOpenFailureUndoesTheStepsBeforeIt) {
    struct Case {
        const char* name;
        void (*arrange)();
        int result;
        Strings calls;
        const char* message;
    } cases[] = {
        {"driver", [] { vhandset::wifi::setLoadDriverFails(true); }, -1, {"load_driver fail"},
         "wifiOpen(): wifi_load_driver fail!"},
        {"supplicant", [] { vhandset::wifi::setStartSupplicantFails(true); }, -2,
         {"load_driver", "start_supplicant 0 fail", "unload_driver"}, "wifiOpen(): wifi_start_supplicant fail!"},
        {"connection", [] { vhandset::wifi::setConnectFailures(vhandset::wifi::ALWAYS); }, -3,
         {"load_driver", "start_supplicant 0", "connect_to_supplicant fail", "connect_to_supplicant fail",
          "connect_to_supplicant fail", "connect_to_supplicant fail", "connect_to_supplicant fail",
          "stop_supplicant 0", "unload_driver"},
         "wifiOpen(): wifi_connect_to_supplicant fail!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts each row without the calls, log lines and injected failure of the row before; the
        // exact comparisons below depend on it.
        vhandset::useFreshRoot();
        c.arrange();
        EXPECT_EQ(wifiOpen(), c.result);
        EXPECT_EQ(vhandset::records("wifi"), c.calls);
        EXPECT_EQ(countLog(c.message), 1);
        EXPECT_FALSE(vhandset::wifi::driverLoaded());
        EXPECT_FALSE(vhandset::wifi::supplicantRunning());
        EXPECT_EQ(wifiStatus.load(), 0);
        // This is a second open, so it comes after the checks on calls and log counts, which it
        // would otherwise disturb.
        EXPECT_EQ(sub(1).result, -1);  // the handler reports any of them as -1
        EXPECT_EQ(countLog("wifiEventLoop(): ---- wifiEventLoop enter ----"), 0);
    }
}

TEST_F(WifiTest, ConnectionIsTriedFiveTimes200msApart) {
    // Four failures are the most an open survives: the fifth attempt is the last one, and it
    // succeeds here. Five pauses of 200 ms give the lower bound of 1000 ms below.
    vhandset::wifi::setConnectFailures(4);
    int64_t ms = openDurationMs();
    EXPECT_EQ(wifiStatus.load(), WIFI_OPENED);
    auto calls = vhandset::records("wifi");
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "connect_to_supplicant fail"), 4);
    EXPECT_EQ(calls.back(), "connect_to_supplicant");
    EXPECT_GE(ms, 1000);  // a pause before every attempt, the first included
    EXPECT_LT(ms, 1600);
}

// A driver left loaded from outside this session makes the open run the complete close sequence
// first, then all its own steps.
TEST_F(WifiTest, OpenWithTheDriverAlreadyLoadedClosesFirst) {
    vhandset::wifi::setDriverLoaded(true);
    EXPECT_EQ(wifiOpen(), 0);
    EXPECT_EQ(vhandset::records("wifi"), concat(kCloseCalls, kOpenCalls));
    EXPECT_EQ(wifiStatus.load(), WIFI_OPENED);
}

// The profile has 13 access points and apNum keeps that count, but the listings stop at ten: 10 x
// 6 address bytes make 60, and 10 x (6 + 4) bytes with the level make 100.
TEST_F(WifiTest, ScanFindsTheProfilesAccessPointsAndReportsTenOfThem) {
    auto aps = vhandset::wifi::accessPoints();
    ASSERT_EQ(aps.size(), 13u);
    ASSERT_EQ(sub(1).result, 0);
    ASSERT_TRUE(scanUntilDone(15000));
    EXPECT_EQ(wifiStatus.load(), WIFI_OPENED | WIFI_SCAN_DONE);
    EXPECT_EQ(apNum.load(), 13);
    EXPECT_EQ(wifiCommands(),
              (Strings{"IFNAME=wlan0 DRIVER SCAN-ACTIVE", "IFNAME=wlan0 SCAN", "IFNAME=wlan0 SCAN_RESULTS"}));

    // The expected payloads are built from the profile: list holds the bare addresses, levels
    // holds each address followed by its level.
    Bytes list, levels;
    for (size_t i = 0; i < 10; ++i) {
        unsigned o[6];
        ASSERT_EQ(std::sscanf(aps[i].bssid.c_str(), "%x:%x:%x:%x:%x:%x", &o[0], &o[1], &o[2], &o[3], &o[4], &o[5]), 6);
        for (unsigned v : o) list.push_back(static_cast<uint8_t>(v));
        for (unsigned v : o) levels.push_back(static_cast<uint8_t>(v));
        // The level goes out as a 32-bit two's complement number, low byte first: -50 is
        // 0xFFFFFFCE and becomes CE FF FF FF.
        uint32_t sig = static_cast<uint32_t>(aps[i].level);
        for (int j = 0; j < 4; ++j) levels.push_back(static_cast<uint8_t>(sig >> (8 * j)));
    }
    WifiAnswer l = sub(3);
    EXPECT_EQ(l.result, 60);
    EXPECT_EQ(l.rsp, list);
    WifiAnswer lv = sub(5);
    EXPECT_EQ(lv.result, 100);
    EXPECT_EQ(lv.rsp, levels);

    EXPECT_EQ(sub(2).result, 0);  // done: no new scan until close
    EXPECT_EQ(vhandset::wifi::scanRequests(), 1);
}

TEST_F(WifiTest, PollsDuringOneScanStartOnlyOneThread) {
    // The delayed event keeps the first scan running while the three polls arrive; each answers -1
    // because no results are there yet.
    vhandset::wifi::setScanEventDelayMs(1500);
    ASSERT_EQ(sub(1).result, 0);
    EXPECT_EQ(sub(2).result, -1);
    EXPECT_EQ(sub(2).result, -1);
    EXPECT_EQ(sub(2).result, -1);
    ASSERT_TRUE(scanUntilDone(15000));
    EXPECT_EQ(countLog("wifiScanThread(): ---- wifiScanThread enter ----"), 1);
    EXPECT_EQ(countLog("wifiAsyncScanAP(): already scannning..."), 0);  // the handler did not ask
    EXPECT_EQ(vhandset::wifi::scanRequests(), 1);
}

TEST_F(WifiTest, CloseClearsEverythingAndTheNextOpenIsAFullOpen) {
    ASSERT_EQ(sub(1).result, 0);
    ASSERT_TRUE(scanUntilDone(15000));
    // Shows that the scan filled the table, so that finding it zero after the close proves
    // something.
    ASSERT_FALSE(tableIsZero());
    EXPECT_EQ(sub(4).result, 0);
    EXPECT_EQ(wifiStatus.load(), 0);
    EXPECT_EQ(apNum.load(), 0);
    EXPECT_TRUE(tableIsZero());
    EXPECT_FALSE(vhandset::wifi::driverLoaded());
    EXPECT_FALSE(vhandset::wifi::connected());
    EXPECT_TRUE(waitForLog("wifiEventLoop(): ---- wifiEventLoop exit ----", 2000));
    EXPECT_EQ(sub(3).result, -1);
    EXPECT_EQ(sub(2).result, -1);

    // Calls accumulate over the test, so only those recorded after this point are compared with a
    // full open.
    auto before = vhandset::records("wifi").size();
    EXPECT_EQ(sub(1).result, 0);
    auto calls = vhandset::records("wifi");
    EXPECT_EQ(Strings(calls.begin() + static_cast<long>(before), calls.end()), kOpenCalls);
    EXPECT_EQ(apNum.load(), -1);
    ASSERT_TRUE(scanUntilDone(15000));
    // Two requests in total: the close also cleared the done flag, so polling scans again.
    EXPECT_EQ(vhandset::wifi::scanRequests(), 2);
}

// Even with nothing opened, a close runs all three teardown calls and answers 0.
TEST_F(WifiTest, CloseFromAnyStateLeavesItClosed) {
    EXPECT_EQ(sub(4).result, 0);
    EXPECT_EQ(vhandset::records("wifi"), kCloseCalls);
    EXPECT_EQ(wifiStatus.load(), 0);
    EXPECT_EQ(apNum.load(), 0);
}

TEST_F(WifiTest, OtherSubCommandsAnswerZeroAndAnEmptyPayloadIsRefused) {
    // Values on both sides of the known range 1 to 5, up to the largest byte. They answer 0
    // without touching the WiFi layer, unlike an empty payload, which answers -1.
    for (uint8_t s : {0, 6, 7, 255}) {
        SCOPED_TRACE(s);
        EXPECT_EQ(sub(s).result, 0);
    }
    EXPECT_TRUE(vhandset::records("wifi").empty());
    EXPECT_EQ(callHandler(testWIFI, {}).result, -1);
    EXPECT_TRUE(vhandset::records("wifi").empty());
    EXPECT_EQ(countLog("testWIFI(): short payload: 0 bytes, need 1"), 1);
}

TEST_F(WifiTest, CommandsCarryTheInterfacePrefixAndAreCutAt63Characters) {
    ASSERT_EQ(wifiOpen(), 0);
    char reply[64];
    EXPECT_EQ(wifiCommand("SCAN", reply, sizeof reply), 3);
    EXPECT_STREQ(reply, "OK\n");
    // The prefix "IFNAME=wlan0 " takes 13 of the 63 characters, so 50 of the 80 X are left. The
    // cut command is still sent, and its 16-character reply comes back.
    std::string longCmd(80, 'X');
    EXPECT_EQ(wifiCommand(longCmd.c_str(), reply, sizeof reply), 16);
    EXPECT_STREQ(reply, "UNKNOWN COMMAND\n");
    EXPECT_EQ(wifiCommands(), (Strings{"IFNAME=wlan0 SCAN", "IFNAME=wlan0 " + std::string(50, 'X')}));

    // Four bytes hold three characters and the terminator, and the result counts the three
    // characters stored.
    char small[4];  // the reply is cut to the room and still terminated
    EXPECT_EQ(wifiCommand("SCAN_RESULTS", small, sizeof small), 3);
    EXPECT_STREQ(small, "bss");
}

TEST_F(WifiTest, AFailingCommandIsTriedThreeTimesOneSecondApart) {
    ASSERT_EQ(wifiOpen(), 0);
    // With every attempt failing, three pauses of one second give the lower bound of 3000 ms.
    vhandset::wifi::failCommand("SCAN", vhandset::wifi::ALWAYS);
    char reply[64];
    auto t0 = vhandset::monotonicMs();
    EXPECT_EQ(wifiCommand("SCAN", reply, sizeof reply), -1);
    auto ms = vhandset::monotonicMs() - t0;
    EXPECT_GE(ms, 3000);  // a pause after every failure, the third included
    EXPECT_LT(ms, 3600);
    EXPECT_EQ(wifiCommands(), Strings(3, "IFNAME=wlan0 SCAN"));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(countLog("wifiCommand(): 'IFNAME=wlan0 SCAN'(" + std::to_string(i) +
                           "): error, Connection timed out(110)"),
                  1);
    EXPECT_EQ(countLog("wifiCommand(): 'SCAN' retry 3, always fail!"), 1);

    // The fresh root also drops the permanent failure set above and the commands counted so far.
    vhandset::useFreshRoot();  // a command that fails twice succeeds on its third try
    ASSERT_EQ(wifiOpen(), 0);
    vhandset::wifi::failCommand("SCAN", 2);
    EXPECT_EQ(wifiCommand("SCAN", reply, sizeof reply), 3);
    EXPECT_EQ(wifiCommands().size(), 3u);
}

}  // namespace
